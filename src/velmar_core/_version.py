"""The version of the package, read by its files and by the build."""

__version__ = "0.2.0"
