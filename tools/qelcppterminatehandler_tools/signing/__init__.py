"""Signatures: a report's frames, symbolized, to the text that groups it."""
