"""Well-known magic states with their exact amplitudes (``velmar_core.states``).

They live in :mod:`velmar_core.stabilizers.named`, beside the exact
arithmetic that certifies their decompositions; this module keeps the
short import path.

Example:
    >>> from velmar_core import states
    >>> states.T.n, states.T.p
    (1, 2)
"""

from velmar_core.stabilizers.named import *
from velmar_core.stabilizers.named import __all__
