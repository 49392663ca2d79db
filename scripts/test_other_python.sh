#!/usr/bin/env bash
# Installs a built wheel into a virtual environment of another CPython (the
# newest 3.13 or later found) and runs the seeded record there: the same wheel
# must give the same results to the bit. Skipped when there is none.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
wheel="$1"
other=""
for candidate in python3.14 python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[3-9]*/bin/python3; do
  if command -v "$candidate" >/dev/null 2>&1 &&
     "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 13))' 2>/dev/null; then
    other="$(command -v "$candidate")"; break
  fi
done
if [ -z "$other" ]; then
  echo "second interpreter: none of CPython 3.13 or later found; skipped"
  exit 0
fi
venv="$ROOT/build/venv-other-python"
[ -x "$venv/bin/python" ] || "$other" -m venv "$venv"
"$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
"$venv/bin/python" -m pip install -q -c "$ROOT/constraints.txt" "$wheel" pytest hypothesis
cd "$ROOT"
echo "second interpreter: $("$venv/bin/python" -c 'import sys; print(sys.version.split()[0])')"
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python/test_record.py
