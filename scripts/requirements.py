"""Prints the Python packages the build needs, one a line, as pyproject.toml lists them.

    python scripts/requirements.py pyproject.toml run    # build requirements and runtime dependencies
    python scripts/requirements.py pyproject.toml test   # and the test, cluster and docs extras
"""

import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
extras = project["project"]["optional-dependencies"]
wanted = project["build-system"]["requires"] + project["project"]["dependencies"]
if sys.argv[2] == "test":
    wanted += extras["test"] + extras["cluster"] + extras["docs"]
print("\n".join(wanted))
