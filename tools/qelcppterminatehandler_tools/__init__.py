"""Host tools for crash logs: parsing reports, finding debug files, symbolizing."""
