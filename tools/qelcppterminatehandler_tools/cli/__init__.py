"""The command line: the front door, each command and what it writes to a terminal."""
