#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests under CTest, then the Python
# tests against the installed module.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/cpp-tests -DVELMAR_BUILD_MODULE=OFF -DVELMAR_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build build/cpp-tests -j "$(nproc)"
ctest --test-dir build/cpp-tests --output-on-failure -j "$(nproc)"

"$PYTHON" -m pip install -q --no-build-isolation .
"$PYTHON" -m pytest -q tests/python
# The seeded record once more on the baseline kernels: the run above used the
# widest set the processor has, and both must give the recorded results.
VELMAR_SIMD=baseline "$PYTHON" -m pytest -q tests/python/test_record.py
