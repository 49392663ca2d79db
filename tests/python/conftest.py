"""Shared pytest set-up: the hypothesis profiles of the fuzz tests, and the
Dask cluster of the cluster tests.

HYPOTHESIS_PROFILE selects one:
  ci    (the default) a bounded number of examples per fuzz test, for every test run;
  long  a long run on demand, e.g. HYPOTHESIS_PROFILE=long pytest tests/python/test_fuzz.py
        (or scripts/fuzz.sh); HYPOTHESIS_EXAMPLES overrides its example count.
"""

import os

import pytest
from hypothesis import HealthCheck, settings

# Calls are cheap but not instant (each search starts threads), and the
# sanitizer build is several times slower; a per-example deadline would only
# make the suite flaky. Hangs are caught by the watchdog in test_fuzz.py.
_common = dict(deadline=None, print_blob=True, suppress_health_check=[HealthCheck.too_slow])

settings.register_profile("ci", max_examples=150, **_common)
settings.register_profile("long", max_examples=int(os.environ.get("HYPOTHESIS_EXAMPLES", "5000")), **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


@pytest.fixture(scope="module")
def client():
    """A client of a real Dask LocalCluster: two single-threaded worker
    processes on 127.0.0.1, for the module's tests."""
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
        ) as local,
        distributed.Client(local) as c,
    ):
        yield c


def sanitized():
    """Whether this process runs under AddressSanitizer (the sanitizer script's runs)."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()
