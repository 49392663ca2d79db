#!/usr/bin/env bash
# Installs velmar_core and runs an annealing search on a small example.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
"$PYTHON" -m pip install -q --no-build-isolation .
"$PYTHON" examples/magic_state_decomposition.py
