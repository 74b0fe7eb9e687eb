"""Frames to functions and source lines: the module files, debuginfod, llvm-symbolizer's processes."""
