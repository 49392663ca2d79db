#!/usr/bin/env bash
# A long run of the fuzzer of the Python surface (tests/python/test_fuzz.py);
# the test suite runs a bounded number of examples only.
#
# Usage: scripts/fuzz.sh [--sanitize] [examples per function, default 5000]
#   --sanitize  against the AddressSanitizer build (scripts/test_sanitizers.sh)
#               instead of the installed module
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

sanitize=false
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=true
  shift
fi
export HYPOTHESIS_PROFILE=long HYPOTHESIS_EXAMPLES="${1:-5000}"

if $sanitize; then
  exec bash scripts/test_sanitizers.sh --python-only tests/python/test_fuzz.py --hypothesis-show-statistics
fi
source scripts/setup.sh test
"$PYTHON" -m pip install -q --no-build-isolation .
"$PYTHON" -m pytest -q -p no:cacheprovider tests/python/test_fuzz.py --hypothesis-show-statistics
