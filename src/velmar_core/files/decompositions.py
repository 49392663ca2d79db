"""Decompositions saved with what proves them, and loaded only once checked.

A decomposition ``target = sum_j coefficients[j] * basis[j]`` into
stabilizer states is saved as a JSON file (see ``velmar_core.files.datafile``:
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

from velmar_core import _checks
from velmar_core.files import datafile as _datafile
from velmar_core._types import StateArray
from velmar_core.stabilizers.descriptions import PhasedStabilizerDescription
from velmar_core.stabilizers.tools import (
    _as_state,
    _row_reduce,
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
    descriptions: list[PhasedStabilizerDescription]
    """The states' canonical descriptions, ``phase`` included."""
    relative_residual: float
    """``|target - sum_j coefficients[j] * basis[j]| / |target|``, recomputed
    on loading for the states returned."""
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
    target that is zero or not finite, or lengths that differ,
    ``TypeError`` for metadata that is not JSON data, and
    ``FileNotFoundError`` naming ``path`` when its folder does not exist.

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
    _datafile.writable(Path(path))  # before the work, not at its end
    wanted = _as_state(target, n, p)
    target_norm = _checks.norm(wanted)
    if not math.isfinite(target_norm) or target_norm == 0.0:
        raise ValueError("target must be finite and nonzero.")
    weights = np.array(coefficients, dtype=np.complex128).reshape(-1)
    if weights.size != len(basis) or not np.all(np.isfinite(weights)):
        raise ValueError("coefficients must be finite, one per basis state.")
    states, descriptions = [], []
    for j, state in enumerate(basis):
        amplitudes = _as_state(state, n, p)
        length = _checks.norm(amplitudes)
        if not math.isfinite(length) or length == 0.0:
            raise ValueError("basis states must be finite and nonzero.")
        states.append(amplitudes / length)
        weights[j] *= length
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
    _datafile.write(Path(path), _FORMAT, _VERSION, payload, _WHAT)


def load_decomposition(
    path: str | PathLike[str], *, max_relative_residual: float | None = 1e-9
) -> SavedDecomposition:
    """Loads a decomposition saved by :func:`save_decomposition`, once verified.

    Rebuilds every state from its description
    (:func:`velmar_core.stabilizer_state`), and refuses the file unless each
    description is canonical, each saved state equals its description's (to
    within 1e-9 per amplitude), the target matches its SHA-256, the file
    holds at least one state, and the residual of the states and
    coefficients against the target, recomputed and relative to the
    target's norm, is at most the recorded one and at most
    ``max_relative_residual``: a file whose coefficients do not rebuild its
    target is not a decomposition of it, whatever it records.

    Parameters:
        path: the file.
        max_relative_residual: the largest relative residual accepted
            (default 1e-9: an exact decomposition, to rounding); pass a
            larger one to load an approximate decomposition, or None to
            accept any residual (it is still recomputed and returned).

    Raises ``ValueError``, naming the file and the reason, for a file that
    cannot be read, is not a regular file, is truncated or damaged (its
    checksum does not match), is of a later format version, is malformed, or
    fails a check; ``FileNotFoundError`` naming the file when there is none.

    Example:
        >>> import numpy as np, tempfile, os, json
        >>> from velmar_core import save_decomposition, load_decomposition
        >>> bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
        >>> path = os.path.join(tempfile.mkdtemp(), "bell.json")
        >>> save_decomposition(path, bell, [np.array([1, 0, 0, 0]), np.array([0, 0, 0, 1])], [0.5**0.5] * 2, 2, 2)
        >>> load_decomposition(path).descriptions[1]["offset"]
        [1, 1]
        >>> save_decomposition(path, bell, [np.array([1, 0, 0, 0])], [0.5**0.5], 2, 2)  # half of it
        >>> load_decomposition(path)  # doctest: +ELLIPSIS
        Traceback (most recent call last):
        ...
        ValueError: decomposition file .../bell.json fails verification: its relative residual 0.707 is above max_relative_residual 1e-09.
        >>> round(load_decomposition(path, max_relative_residual=None).relative_residual, 6)
        0.707107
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
    if max_relative_residual is not None:
        max_relative_residual = _checks.finite_non_negative(max_relative_residual, "max_relative_residual")
    where = Path(path)
    payload = _datafile.read(where, _FORMAT, _VERSION, _WHAT)
    try:
        return _checked(payload, max_relative_residual)
    except _Failed as failure:
        raise ValueError(f"{_WHAT} {where} fails verification: {failure}.") from None
    except (KeyError, TypeError, ValueError, IndexError, OverflowError) as error:
        raise ValueError(f"{_WHAT} {where} is malformed: {_datafile.reason(error)}.") from error


class _Failed(ValueError):
    """A well-formed file whose decomposition does not hold."""


def _checked(payload: Any, most: float | None) -> SavedDecomposition:
    n = _datafile.integer(payload["n"], "n", low=1)
    p = _datafile.integer(payload["p"], "p", low=2)
    saved_target = payload["target"]["amplitudes"]
    size = len(saved_target) if isinstance(saved_target, list) else 0
    # The length first: p**n is never formed for an n the file only claims.
    if not _checks.has_length(size, n, p):
        raise ValueError("the target does not have p**n amplitudes")
    _checks.dimensions(n, p)
    target = _datafile.decode_complex(saved_target, size, "target.amplitudes")
    if payload["target"]["sha256"] != _datafile.fingerprint(target):
        raise _Failed("the target does not match its SHA-256")
    entries = payload["states"]
    if not isinstance(entries, list):
        raise ValueError("states is not a list")
    if not entries:
        raise _Failed("it holds no states")
    coefficients = _datafile.decode_complex(payload["coefficients"], len(entries), "coefficients")
    recorded = payload["relative_residual"]
    if not isinstance(recorded, float) or not recorded >= 0.0:
        raise ValueError("relative_residual is not a number")
    metadata = payload["metadata"]
    if not isinstance(metadata, dict):
        raise ValueError("metadata is not an object")
    target_norm = _checks.norm(target)
    if target_norm == 0.0:
        raise _Failed("the target is zero")
    saved = np.zeros(size, dtype=np.complex128)  # the sum over the saved amplitudes
    rebuilt = np.zeros(size, dtype=np.complex128)  # and over the states returned
    basis, descriptions = [], []
    for j, (entry, coefficient) in enumerate(zip(entries, coefficients)):
        description = _description(entry["description"], n, p, f"states[{j}].description")
        state = np.exp(1j * description["phase"]) * stabilizer_state(description, n, p)
        amplitudes = _datafile.decode_complex(entry["amplitudes"], size, f"states[{j}].amplitudes")
        if np.max(np.abs(amplitudes - state)) > _ATOL:
            raise _Failed(f"state {j} does not match its description")
        saved += coefficient * amplitudes
        rebuilt += coefficient * state
        basis.append(state)
        descriptions.append(description)
    claimed = _checks.norm(target - saved) / target_norm
    if not claimed <= recorded * (1 + _RESIDUAL_SLACK) + 1e-15:
        raise _Failed(f"the residual {claimed:.3g} exceeds the recorded {recorded:.3g}")
    residual = _checks.norm(target - rebuilt) / target_norm
    if most is not None and not residual <= most:
        raise _Failed(f"its relative residual {residual:.3g} is above max_relative_residual {most:.3g}")
    return SavedDecomposition(target, basis, coefficients, n, p, descriptions, residual, metadata)


def _description(value: Any, n: int, p: int, name: str) -> PhasedStabilizerDescription:
    """The saved description, if it is a canonical one with its phase (as
    :func:`velmar_core.stabilizer_description` writes it): checked on the
    integers themselves, without building the state twice."""
    if not isinstance(value, dict):
        raise ValueError(f"{name} is not an object")
    k = _datafile.integer(value["k"], f"{name}.k", high=n + 1)
    phase = _datafile.number(value["phase"], f"{name}.phase")
    rows = value["basis"]
    if not isinstance(rows, list) or len(rows) != k:
        raise ValueError(f"{name}.basis does not have k rows")
    description: PhasedStabilizerDescription = {
        "k": k,
        "offset": _datafile.integers(value["offset"], n, f"{name}.offset", high=p),
        "basis": [_datafile.integers(row, n, f"{name}.basis", high=p) for row in rows],
        "linear": _datafile.integers(value["linear"], k, f"{name}.linear", high=p),
        "diagonal": _datafile.integers(value["diagonal"], k, f"{name}.diagonal", high=p),
        "cross": _datafile.integers(value["cross"], k * (k - 1) // 2, f"{name}.cross", high=2 if p == 2 else p),
        "quarter": _datafile.integers(value["quarter"], k, f"{name}.quarter", high=4 if p == 2 else 1),
        "phase": phase,
    }
    basis = np.array(description["basis"], dtype=np.int64).reshape(k, n)
    echelon, pivots = _row_reduce(basis, p)
    if (
        len(pivots) != k or not np.array_equal(echelon, basis) or any(description["offset"][c] for c in pivots)
        or (p == 2 and any(description["linear"] + description["diagonal"]))
    ):
        raise ValueError(f"{name} is not in canonical form")
    return description
