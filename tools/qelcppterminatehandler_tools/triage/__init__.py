"""A fleet's reports grouped by signature in memory."""
