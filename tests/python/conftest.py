"""Shared pytest set-up: the hypothesis profiles of the fuzz tests.

HYPOTHESIS_PROFILE selects one:
  ci    (the default) a bounded number of examples per fuzz test, for every test run;
  long  a long run on demand, e.g. HYPOTHESIS_PROFILE=long pytest tests/python/test_fuzz.py
        (or scripts/fuzz.sh); HYPOTHESIS_EXAMPLES overrides its example count.
"""

import os

from hypothesis import HealthCheck, settings

# Calls are cheap but not instant (each search starts threads), and the
# sanitizer build is several times slower; a per-example deadline would only
# make the suite flaky. Hangs are caught by the watchdog in test_fuzz.py.
_common = dict(deadline=None, print_blob=True, suppress_health_check=[HealthCheck.too_slow])

settings.register_profile("ci", max_examples=150, **_common)
settings.register_profile("long", max_examples=int(os.environ.get("HYPOTHESIS_EXAMPLES", "5000")), **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))
