"""A crash log's grammar as the library writes it, and its reading into reports."""
