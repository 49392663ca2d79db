#!/usr/bin/env bash
# Installs what the build needs (Debian packages, a Python 3.12 virtual
# environment in .venv, the Python packages pyproject.toml lists) and exports
# PYTHON. Sourced by the other scripts; after the first run it only checks that
# all of it is there, and installs again only what pyproject.toml changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

missing=()
for pkg in cmake g++ libeigen3-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python312() {
  local candidate
  for candidate in python3.12 python3.13 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys; sys.exit(sys.version_info < (3, 12))' 2>/dev/null; then
      command -v "$candidate"; return
    fi
  done
  # pyenv keeps other versions out of PATH unless selected.
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  echo "Python 3.12 or later was not found." >&2
  return 1
}

if [ ! -x "$ROOT/.venv/bin/python" ]; then
  "$(find_python312)" -m venv "$ROOT/.venv"
fi
PYTHON="$ROOT/.venv/bin/python"
# What the build and the tests need, as pyproject.toml lists it: the build
# requirements (the module is built without isolation, against these), the
# runtime dependencies and the test and cluster extras.
mapfile -t requirements < <("$PYTHON" - "$ROOT/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
extras = project["project"]["optional-dependencies"]
print("\n".join(project["build-system"]["requires"] + project["project"]["dependencies"]
                + extras["test"] + extras["cluster"]))
PY
)
# Installed once per change of the list: the stamp holds the list last installed.
stamp="$ROOT/.venv/requirements.installed"
if [ "$(printf '%s\n' "${requirements[@]}")" != "$(cat "$stamp" 2>/dev/null)" ]; then
  "$PYTHON" -m pip install -q "${requirements[@]}"
  printf '%s\n' "${requirements[@]}" > "$stamp"
fi
export PYTHON ROOT
