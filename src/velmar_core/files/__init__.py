"""Data files: the checksummed JSON format, and saved decompositions."""
