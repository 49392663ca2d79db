"""Types shared by the package's signatures."""

from typing import Any

from numpy.typing import NDArray

# A one-dimensional array of numbers: complex128, or any numeric dtype, which
# the extension converts to complex128. Strided and read-only arrays are fine.
StateArray = NDArray[Any]
