#!/usr/bin/env bash
# Installs what the build needs (Debian packages, a Python 3.12 virtual
# environment in .venv, the Python packages pyproject.toml lists) and exports
# PYTHON. Sourced by the other scripts: `source setup.sh` for building and
# running the package, `source setup.sh test` for the tests as well (GoogleTest
# and the test, cluster and docs extras). After the first run it only checks
# that all of it is there, and installs again only what pyproject.toml changed.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETUP_FOR="${1:-run}"

packages=(cmake g++ libeigen3-dev)
[ "$SETUP_FOR" = test ] && packages+=(libgtest-dev)
missing=()
for pkg in "${packages[@]}"; do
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
# What the build needs, as pyproject.toml lists it: the build requirements
# (the module is built without isolation, against these) and the runtime
# dependencies; for the tests, the test, cluster and docs extras too. Each at
# the exact version constraints.txt pins, so that what the registry serves
# next changes nothing here (scripts/refresh_constraints.sh moves the pins).
mapfile -t requirements < <("$PYTHON" "$ROOT/scripts/requirements.py" "$ROOT/pyproject.toml" "$SETUP_FOR")
constraints="$ROOT/constraints.txt"
# Installed when the list or the pins name something not installed before:
# the stamp holds every requirement installed so far, and the pins' digest.
wanted=("${requirements[@]}" "constraints $(sha256sum "$constraints" | cut -d' ' -f1)")
stamp="$ROOT/.venv/requirements.installed"
if [ ! -s "$stamp" ] || printf '%s\n' "${wanted[@]}" | grep -qvxF -f "$stamp"; then
  "$PYTHON" -m pip install -q -c "$constraints" "${requirements[@]}"
  { cat "$stamp" 2>/dev/null || true; printf '%s\n' "${wanted[@]}"; } | sort -u > "$stamp.new"
  mv "$stamp.new" "$stamp"
fi
# The system CMake, not a wrapper earlier on PATH (such as pyenv's shim, which
# can be too slow to answer the build backend's version probe on a busy machine).
[ -x /usr/bin/cmake ] && export CMAKE_EXECUTABLE=/usr/bin/cmake
export PYTHON ROOT
