#!/usr/bin/env bash
# Builds and runs every test: the C++ unit tests under CTest; mypy --strict on
# the package's sources; the Python tests against the package installed from
# its wheel; the documentation; and the same wheel on a second CPython, when
# the machine has one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" test
cd "$ROOT"

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build/cpp-tests -DVELMAR_BUILD_MODULE=OFF -DVELMAR_BUILD_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build build/cpp-tests -j "$(nproc)"
ctest --test-dir build/cpp-tests --output-on-failure -j "$(nproc)"

# One wheel (stable ABI, cp312-abi3) for every CPython from 3.12 on.
rm -rf build/wheelhouse
"$PYTHON" -m pip wheel -q --no-build-isolation --no-deps . -w build/wheelhouse
wheel="$(ls build/wheelhouse/velmar_core-*-cp312-abi3-*.whl)"
"$PYTHON" -m pip install -q --force-reinstall --no-deps "$wheel"
# The package's own sources under mypy --strict, as pyproject.toml's
# [tool.mypy] sets it up.
"$PYTHON" -m mypy
# In parallel processes, one a core.
"$PYTHON" -m pytest -q -n auto tests/python
# The seeded record once more on the baseline kernels: the run above used the
# widest set the processor has, and both must give the recorded results. On
# x86-64, with glibc's SSE2 variants of its mathematical functions and
# OpenBLAS's oldest kernels too: no result may depend on which the processor
# selects.
other_variants=()
[ "$(uname -m)" = x86_64 ] && other_variants=(GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,-AVX OPENBLAS_CORETYPE=Prescott)
env VELMAR_SIMD=baseline "${other_variants[@]}" "$PYTHON" -m pytest -q tests/python/test_record.py
bash scripts/docs.sh
bash scripts/test_other_python.sh "$wheel"
