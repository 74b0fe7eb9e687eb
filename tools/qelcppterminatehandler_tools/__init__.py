"""Host tools for crash logs: parsing reports, finding debug files,
symbolizing, grouping a fleet's reports."""

__version__ = "1.0.0"
