"""The crash history: its store, its use cases, what an upload adds, its page."""
