#!/usr/bin/env bash
# Runs the tests against sanitizer builds; any sanitizer report fails the run.
#
#   1. The module and the C++ tests built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (build/asan): every C++ test under CTest,
#      then every Python test (the fuzzer with its bounded profile included)
#      against that module, in parallel processes, one a core.
#   2. The core and the C++ tests built with ThreadSanitizer (build/tsan): the
#      multi-threaded searches, i.e. the annealing chains and the exhaustive
#      search.
#
# Usage: scripts/test_sanitizers.sh [--python-only] [pytest arguments]
#   --python-only  only the Python tests under AddressSanitizer (step 1's second half)
#   pytest arguments replace the default "tests/python", e.g.
#   HYPOTHESIS_PROFILE=long scripts/test_sanitizers.sh --python-only tests/python/test_fuzz.py
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" test
cd "$ROOT"

python_only=false
if [ "${1:-}" = "--python-only" ]; then
  python_only=true
  shift
fi
pytest_args=("$@")
((${#pytest_args[@]})) || pytest_args=(tests/python)

jobs="$(nproc)"
# -O1 keeps the builds quick and the stack traces exact.
configure() {
  local dir="$1"
  shift
  local options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVELMAR_BUILD_TESTS=ON)
  command -v ccache >/dev/null 2>&1 && options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  command -v ninja >/dev/null 2>&1 && [ ! -f "$dir/CMakeCache.txt" ] && options+=(-G Ninja)
  cmake -S . -B "$dir" "${options[@]}" "$@" >/dev/null
}

# --- AddressSanitizer + UndefinedBehaviorSanitizer -------------------------
configure build/asan -DVELMAR_SANITIZE=address,undefined -DPython_EXECUTABLE="$PYTHON"
cmake --build build/asan -j "$jobs"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if ! $python_only; then
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1" \
    ctest --test-dir build/asan --output-on-failure -j "$jobs"
fi

# The interpreter is not built with the sanitizers, so their runtime has to be
# loaded first, and libstdc++ with it (ASan's hook for C++ exceptions must find
# the real one when it starts). The interpreter's own allocations are not
# leak-checked: it frees little at exit by design.
compiler="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/asan/CMakeCache.txt)"
preload="$("$compiler" -print-file-name=libasan.so):$("$compiler" -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS="detect_leaks=0" PYTHONPATH="$ROOT/build/asan" \
  "$PYTHON" -m pytest -q -n auto -p no:cacheprovider -p no:faulthandler "${pytest_args[@]}"

$python_only && exit 0

# --- ThreadSanitizer ----------------------------------------------------------
configure build/tsan -DVELMAR_SANITIZE=thread -DVELMAR_BUILD_MODULE=OFF
cmake --build build/tsan -j "$jobs" --target velmar_thread_tests
# ThreadSanitizer's memory layout does not cope with every address-space
# randomisation setting; run without it where that is allowed.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
# The tests that bound a search's wall time are left out: ThreadSanitizer
# slows the search down by an order of magnitude.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  "${norandom[@]}" build/tsan/tests/cpp/velmar_thread_tests \
  --gtest_filter='-FidelitySearchStop.LongJobIsAbandonedWhileItRuns:FidelitySearchStop.ReporterDoesNotHoldUpTheEnd'
