"""The failures a command turns into its exit status (front_door.run maps them)."""


class ToolError(Exception):
    """A failure that leaves the tool nothing useful to print (status 2)."""


class InputError(Exception):
    """An input, or the store, that cannot be read or written (status 1)."""
