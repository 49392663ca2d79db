"""Checksummed JSON files, written atomically: the storage of checkpoints and
saved decompositions.

A file is one JSON object ``{"format": ..., "version": ..., "checksum":
"sha256:<hex>", "payload": {...}}``; the checksum is the SHA-256 of the
payload written canonically (``json.dumps(payload, sort_keys=True,
separators=(",", ":"))``), so a truncated or bit-flipped file is refused
however the JSON text is laid out. JSON holds data only, so reading a file
cannot run code, and Python writes a float as its shortest repr, which reads
back bit for bit. Complex arrays are lists of ``[real, imaginary]`` pairs.
"""

import datetime
import hashlib
import json
import math
import os
import tempfile
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core._types import StateArray

# Far beyond any file of the package (an 8-qubit checkpoint is a few tens of
# kB): a larger one is not read into memory.
_MAX_BYTES = 1 << 28


def _canonical(payload: Any) -> bytes:
    return json.dumps(payload, sort_keys=True, separators=(",", ":"), allow_nan=False).encode()


def checksum(payload: Any) -> str:
    return "sha256:" + hashlib.sha256(_canonical(payload)).hexdigest()


def fingerprint(*parts: Any) -> str:
    """The SHA-256 of arrays (their complex128 bytes, with their shapes) and
    JSON values, in order."""
    digest = hashlib.sha256()
    for part in parts:
        if isinstance(part, np.ndarray):
            array = np.ascontiguousarray(part, dtype=np.complex128)
            digest.update(b"array" + repr(array.shape).encode() + array.tobytes())
        else:
            digest.update(b"json" + _canonical(part))
    return digest.hexdigest()


def write(path: Path, kind: str, version: int, payload: Any) -> None:
    """Writes the file so that a crash at any instant leaves either the old
    file or the new one: a temporary file in the same folder, flushed and
    synced to disk, renamed over the old one, and the folder synced."""
    text = json.dumps(
        {"format": kind, "version": version, "checksum": checksum(payload), "payload": payload},
        indent=1, allow_nan=False,
    )
    folder = path.parent
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=folder)
    try:
        os.fchmod(handle, 0o644)  # mkstemp's 0600 would hide a saved result from the group
        with os.fdopen(handle, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        _remove(temporary)
        raise
    directory = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def read(path: Path, kind: str, version: int, what: str) -> Any:
    """The payload of a file of this kind, written by a format version up to
    ``version``; ValueError naming ``what`` and the file otherwise."""
    try:
        with open(path, "rb") as file:
            data = file.read(_MAX_BYTES + 1)
    except OSError as error:
        raise ValueError(f"{what} {path} cannot be read: {error.strerror}.") from error
    if len(data) > _MAX_BYTES:
        raise ValueError(f"{what} {path} is too large to be one.")
    try:
        document = json.loads(data.decode("utf-8"), parse_constant=_refuse_constant)
    except (UnicodeDecodeError, json.JSONDecodeError, ValueError, RecursionError) as error:
        raise ValueError(f"{what} {path} is truncated or damaged: it is not a JSON document.") from error
    if not isinstance(document, dict) or document.get("format") != kind:
        raise ValueError(f"{what} {path} is not a velmar_core {what}.")
    found = document.get("version")
    if not isinstance(found, int) or isinstance(found, bool) or found < 1:
        raise ValueError(f"{what} {path} has no valid format version.")
    if found > version:
        raise ValueError(
            f"{what} {path} has format version {found}, written by a later velmar_core; "
            f"this one reads versions up to {version}."
        )
    payload = document.get("payload")
    try:
        matches = document.get("checksum") == checksum(payload)
    except (TypeError, ValueError, RecursionError):
        matches = False
    if not matches:
        raise ValueError(f"{what} {path} is damaged: its checksum does not match its contents.")
    return payload


def reason(error: BaseException) -> str:
    """Why a payload did not decode, for a message."""
    if isinstance(error, KeyError):
        return f"the entry {error.args[0]!r} is missing"
    return str(error).rstrip(".") or type(error).__name__


def now() -> str:
    """The date and time, UTC, in ISO 8601 to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def package_version() -> str:
    from velmar_core import __version__  # the package imports this module first

    return __version__


def _refuse_constant(name: str) -> float:
    raise ValueError(f"{name} is not a number of this format.")


def encode_complex(values: StateArray) -> list[list[float]]:
    array = np.asarray(values, dtype=np.complex128).reshape(-1)
    return [[float(z.real), float(z.imag)] for z in array]


def decode_complex(values: Any, length: int | None = None) -> NDArray[np.complex128]:
    """The complex array of ``[real, imaginary]`` pairs of finite floats;
    ValueError for anything else."""
    if not isinstance(values, list) or (length is not None and len(values) != length):
        raise ValueError("an array of complex numbers has the wrong length")
    array = np.empty(len(values), dtype=np.complex128)
    for i, pair in enumerate(values):
        if (
            not isinstance(pair, list) or len(pair) != 2
            or not all(isinstance(x, float) and math.isfinite(x) for x in pair)
        ):
            raise ValueError("a complex number is not a pair of finite floats")
        array[i] = complex(pair[0], pair[1])
    return array


def integers(values: Any, length: int, low: int = 0, high: int | None = None) -> list[int]:
    """The list of ``length`` ints in [low, high); ValueError for anything else."""
    if (
        not isinstance(values, list) or len(values) != length
        or not all(isinstance(x, int) and not isinstance(x, bool) and x >= low for x in values)
        or (high is not None and any(x >= high for x in values))
    ):
        raise ValueError("a list of integers is malformed")
    return values


def floats(values: Any, length: int) -> list[float]:
    """The list of ``length`` finite floats; ValueError for anything else."""
    if not isinstance(values, list) or len(values) != length or not all(
        isinstance(x, float) and math.isfinite(x) for x in values
    ):
        raise ValueError("a list of numbers is malformed")
    return values
