"""Decompositions saved with what proves them, and loaded only once checked.

A decomposition ``target = sum_j coefficients[j] * basis[j]`` into
stabilizer states is saved as a JSON file (see ``velmar_core._datafile``:
``{"format": "velmar_core decomposition", "version": 1, "checksum":
"sha256:...", "payload": ...}``) whose payload holds:

- ``n``, ``p``;
- ``target``: ``{"sha256": ..., "amplitudes": [[re, im], ...]}``, the
  SHA-256 taken over the complex128 amplitudes;
- ``states``: per basis state, ``{"description": ..., "amplitudes": ...}``,
  the canonical :class:`StabilizerDescription` of the normalised state (of
  :func:`velmar_core.stabilizer_description`, exact integers, with the global
  ``phase``) and its p**n amplitudes;
- ``coefficients``: ``[[re, im], ...]``, each the given coefficient times the
  norm of its state, so that the normalised states decompose the same sum;
- ``relative_residual``: ``|target - sum_j c_j s_j| / |target|`` over the
  saved amplitudes;
- ``metadata``: ``package_version``, ``date`` (ISO 8601, UTC) and the
  caller's keyword arguments (the settings, the seed, ...).

Floats are written as their shortest repr and read back bit for bit; the
file holds data only, so loading one from anyone runs no code.
"""

import json
import math
from os import PathLike
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from velmar_core import _checks, _datafile
from velmar_core._types import StateArray
from velmar_core.fidelity import StabilizerDescription
from velmar_core.stabilizers import (
    _as_state,
    stabilizer_description,
    stabilizer_state,
    verify_decomposition,
)

_FORMAT = "velmar_core decomposition"
_VERSION = 1
_WHAT = "decomposition file"
# Loading allows the residual to exceed the recorded one by this much
# (relative), for the last bits of another NumPy's sums.
_RESIDUAL_SLACK = 1e-9
# How far a saved amplitude may lie from the state its description gives.
_ATOL = 1e-9
_INTEGER_FIELDS = ("k", "offset", "basis", "linear", "diagonal", "cross", "quarter")


class SavedDecomposition(NamedTuple):
    """The result of :func:`load_decomposition`."""

    target: NDArray[np.complex128]
    """The target's p**n amplitudes, as saved."""
    basis: list[NDArray[np.complex128]]
    """The stabilizer states, rebuilt from their descriptions (normalised,
    with their global phase)."""
    coefficients: NDArray[np.complex128]
    """One coefficient per state, for the normalised states."""
    n: int
    p: int
    descriptions: list[StabilizerDescription]
    """The states' canonical descriptions, ``phase`` included."""
    relative_residual: float
    """``|target - sum_j coefficients[j] * s_j| / |target|`` over the saved
    amplitudes s_j, as verified on loading."""
    metadata: dict[str, Any]
    """``package_version``, ``date`` and what the saver added."""


def save_decomposition(
    path: str | PathLike[str],
    target: StateArray,
    basis: list[StateArray],
    coefficients: StateArray,
    n: int,
    p: int,
    **metadata: Any,
) -> None:
    """Saves a decomposition into stabilizer states, with its proof, as JSON.

    The file (format in the module's docstring) holds each state by its
    canonical description and its amplitudes, the coefficients, the target
    and the residual; :func:`load_decomposition` checks all of it. The file
    is written atomically: a crash leaves the old file or the new one.

    Parameters:
        path: the file to write (replaced if it exists).
        target: p**n amplitudes, finite and not all zero.
        basis: the states, p**n amplitudes each, every one a stabilizer state
            once normalised (a scale belongs to the coefficient).
        coefficients: one per state.
        n: the number of qudits, at least 1.
        p: the qudit dimension, a prime.
        metadata: JSON data to keep with it (the settings, the seed, ...);
            ``package_version`` and ``date`` are added.

    Raises ``ValueError`` for a state that is not a stabilizer state, a
    target that is zero or not finite, or lengths that differ, and
    ``TypeError`` for metadata that is not JSON data.

    Example:
        >>> import numpy as np, tempfile, os
        >>> from velmar_core import save_decomposition, load_decomposition
        >>> t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
        >>> path = os.path.join(tempfile.mkdtemp(), "t.json")
        >>> save_decomposition(path, t, [np.array([1, 0]), np.array([0, 1])], t, 1, 2, seed=7)
        >>> saved = load_decomposition(path)
        >>> saved.relative_residual, saved.descriptions[1]["offset"], saved.metadata["seed"]
        (0.0, [1], 7)
    """
    wanted = _as_state(target, n, p)
    target_norm = float(np.linalg.norm(wanted))
    if not math.isfinite(target_norm) or target_norm == 0.0:
        raise ValueError("target must be finite and nonzero.")
    weights = np.array(coefficients, dtype=np.complex128).reshape(-1)
    if weights.size != len(basis) or not np.all(np.isfinite(weights)):
        raise ValueError("coefficients must be finite, one per basis state.")
    states, descriptions = [], []
    for j, state in enumerate(basis):
        amplitudes = _as_state(state, n, p)
        norm = float(np.linalg.norm(amplitudes))
        if not math.isfinite(norm) or norm == 0.0:
            raise ValueError("basis states must be finite and nonzero.")
        states.append(amplitudes / norm)
        weights[j] *= norm
        try:
            descriptions.append(stabilizer_description(states[-1], n, p, _ATOL))
        except ValueError:
            raise ValueError("every basis state must be a stabilizer state.") from None
    extra = {"package_version": _datafile.package_version(), "date": _datafile.now(), **metadata}
    try:
        json.dumps(extra, allow_nan=False)
    except (TypeError, ValueError):
        raise TypeError("metadata must be JSON data (numbers, strings, lists and dicts).") from None
    check = verify_decomposition(wanted, states, weights, n, p, _ATOL)
    payload = {
        "n": n,
        "p": p,
        "target": {"sha256": _datafile.fingerprint(wanted), "amplitudes": _datafile.encode_complex(wanted)},
        "states": [
            {"description": dict(description), "amplitudes": _datafile.encode_complex(state)}
            for description, state in zip(descriptions, states)
        ],
        "coefficients": _datafile.encode_complex(weights),
        "relative_residual": check.residual_norm / target_norm,
        "metadata": extra,
    }
    _datafile.write(Path(path), _FORMAT, _VERSION, payload)


def load_decomposition(path: str | PathLike[str]) -> SavedDecomposition:
    """Loads a decomposition saved by :func:`save_decomposition`, once verified.

    Rebuilds every state from its description
    (:func:`velmar_core.stabilizer_state`), and refuses the file unless each
    saved state is a stabilizer state equal to its description's (to within
    1e-9 per amplitude), the residual of the saved states and coefficients,
    relative to the target's norm, is at most the recorded one (as
    :func:`velmar_core.verify_decomposition` computes it), and the target
    matches its SHA-256.

    Raises ``ValueError``, naming the file and the reason, for a file that
    cannot be read, is truncated or damaged (its checksum does not match),
    is of a later format version, is malformed, or fails a check.

    Example:
        >>> import numpy as np, tempfile, os, json
        >>> from velmar_core import save_decomposition, load_decomposition
        >>> bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
        >>> path = os.path.join(tempfile.mkdtemp(), "bell.json")
        >>> save_decomposition(path, bell, [np.array([1, 0, 0, 0]), np.array([0, 0, 0, 1])], [0.5**0.5] * 2, 2, 2)
        >>> load_decomposition(path).descriptions[1]["offset"]
        [1, 1]
        >>> with open(path) as f:
        ...     document = json.load(f)
        >>> document["payload"]["coefficients"][0][0] = 0.6
        >>> with open(path, "w") as f:
        ...     json.dump(document, f)
        >>> load_decomposition(path)  # doctest: +ELLIPSIS
        Traceback (most recent call last):
        ...
        ValueError: decomposition file .../bell.json is damaged: its checksum does not match its contents.
    """
    where = Path(path)
    payload = _datafile.read(where, _FORMAT, _VERSION, _WHAT)
    try:
        return _checked(payload)
    except _Failed as failure:
        raise ValueError(f"{_WHAT} {where} fails verification: {failure}.") from None
    except (KeyError, TypeError, ValueError, IndexError, OverflowError) as error:
        raise ValueError(f"{_WHAT} {where} is malformed: {_datafile.reason(error)}.") from error


class _Failed(ValueError):
    """A well-formed file whose decomposition does not hold."""


def _checked(payload: Any) -> SavedDecomposition:
    n, p = payload["n"], payload["p"]
    if not all(isinstance(x, int) and not isinstance(x, bool) for x in (n, p)):
        raise ValueError("n and p are not integers")
    _checks.dimensions(n, p)
    size = len(payload["target"]["amplitudes"])
    if p**n != size:
        raise ValueError("the target does not have p**n amplitudes")
    target = _datafile.decode_complex(payload["target"]["amplitudes"], size)
    if payload["target"]["sha256"] != _datafile.fingerprint(target):
        raise _Failed("the target does not match its SHA-256")
    entries = payload["states"]
    if not isinstance(entries, list):
        raise ValueError("states is not a list")
    coefficients = _datafile.decode_complex(payload["coefficients"], len(entries))
    recorded = payload["relative_residual"]
    if not isinstance(recorded, float) or not recorded >= 0.0:
        raise ValueError("relative_residual is not a number")
    metadata = payload["metadata"]
    if not isinstance(metadata, dict):
        raise ValueError("metadata is not an object")
    saved, rebuilt, descriptions = [], [], []
    for j, entry in enumerate(entries):
        description = _description(entry["description"], n, p)
        state = np.exp(1j * description["phase"]) * stabilizer_state(description, n, p)
        amplitudes = _datafile.decode_complex(entry["amplitudes"], size)
        if np.max(np.abs(amplitudes - state)) > _ATOL:
            raise _Failed(f"state {j} does not match its description")
        saved.append(amplitudes)
        rebuilt.append(state)
        descriptions.append(description)
    check = verify_decomposition(target, saved, coefficients, n, p, _ATOL)
    if not all(check.is_stabilizer):
        j = check.is_stabilizer.index(False)
        raise _Failed(f"state {j} is not a stabilizer state")
    residual = check.residual_norm / float(np.linalg.norm(target))
    if not residual <= recorded * (1 + _RESIDUAL_SLACK) + 1e-15:
        raise _Failed(f"the residual {residual:.3g} exceeds the recorded {recorded:.3g}")
    return SavedDecomposition(target, rebuilt, coefficients, n, p, descriptions, residual, metadata)


def _description(value: Any, n: int, p: int) -> StabilizerDescription:
    """The saved description, if it is a canonical one with its phase."""
    if not isinstance(value, dict):
        raise ValueError("a description is not an object")
    k = value["k"]
    if not isinstance(k, int) or isinstance(k, bool) or not 0 <= k <= n:
        raise ValueError("a description's k is not between 0 and n")
    phase = value["phase"]
    if not isinstance(phase, float) or not math.isfinite(phase):
        raise ValueError("a description's phase is not a number")
    description: StabilizerDescription = {
        "k": k,
        "offset": _datafile.integers(value["offset"], n, high=p),
        "basis": [_datafile.integers(row, n, high=p) for row in _rows(value["basis"], k)],
        "linear": _datafile.integers(value["linear"], k, high=p),
        "diagonal": _datafile.integers(value["diagonal"], k, high=p),
        "cross": _datafile.integers(value["cross"], k * (k - 1) // 2, high=p),
        "quarter": _datafile.integers(value["quarter"], k, high=4),
        "phase": phase,
    }
    canonical: dict[str, Any] = dict(stabilizer_description(stabilizer_state(description, n, p), n, p, _ATOL))
    if any(canonical[key] != value[key] for key in _INTEGER_FIELDS):
        raise ValueError("a description is not in canonical form")
    return description


def _rows(value: Any, k: int) -> list[Any]:
    if not isinstance(value, list) or len(value) != k:
        raise ValueError("a description's basis does not have k rows")
    return value
