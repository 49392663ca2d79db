#!/usr/bin/env bash
# Rewrites constraints.txt: the newest versions the registry serves of every
# Python package the build and the tests install, resolved afresh in a
# throw-away virtual environment. The test command installs exactly these, so
# that a registry update changes nothing until this is run again. Afterwards,
# run scripts/test.sh and commit constraints.txt with what the update needed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" run
cd "$ROOT"
fresh="$(mktemp -d)"
trap 'rm -rf "$fresh"' EXIT
"$PYTHON" -m venv "$fresh/venv"
mapfile -t requirements < <("$PYTHON" scripts/requirements.py pyproject.toml test)
"$fresh/venv/bin/python" -m pip install -q --upgrade pip
"$fresh/venv/bin/python" -m pip install -q "${requirements[@]}"
{
  echo "# The exact versions the build and the tests install (scripts/setup.sh passes"
  echo "# this file to pip with -c). Rewritten by scripts/refresh_constraints.sh."
  "$fresh/venv/bin/python" -m pip freeze --all --exclude pip --exclude setuptools --exclude wheel
} > constraints.txt
echo "constraints.txt: $(grep -vc '^#' constraints.txt) packages"
