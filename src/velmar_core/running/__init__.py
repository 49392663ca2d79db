"""Running a search: its job ranges, the checkpoint file, and the Dask boundary."""
