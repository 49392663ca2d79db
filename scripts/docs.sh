#!/usr/bin/env bash
# Builds the documentation (the guide and the API reference from the installed
# package's docstrings) into build/docs/html; any warning fails the build.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" test
cd "$ROOT"
"$PYTHON" -c "import velmar_core" 2>/dev/null || "$PYTHON" -m pip install -q --no-build-isolation .
"$PYTHON" -m sphinx -W --keep-going -q -E -b html docs build/docs/html
echo "docs: build/docs/html/index.html"
