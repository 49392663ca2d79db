"""Checksummed JSON files, written atomically: the storage of checkpoints and
saved decompositions.

A file is one JSON object ``{"format": ..., "version": ..., "checksum":
"sha256:<hex>", "payload": {...}}``; the checksum is the SHA-256 of the
payload written canonically (``json.dumps(payload, sort_keys=True,
separators=(",", ":"))``), so a truncated or bit-flipped file is refused
however the JSON text is laid out. JSON holds data only, so reading a file
cannot run code, and Python writes a float as its shortest repr, which reads
back bit for bit. Complex arrays are lists of ``[real, imaginary]`` pairs.

Only regular files are read or written: a FIFO, a device or a folder at the
path is refused before anything waits on it. A path that is a symbolic link
is followed: the file it points to is read and replaced, the link is left
as it is.
"""

import datetime
import errno
import glob
import hashlib
import json
import math
import os
import re
import secrets
import stat
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from velmar_core._types import StateArray
from velmar_core._version import __version__

# Far beyond any file of the package (an 8-qubit checkpoint is a few tens of
# kB): a larger one is not read into memory.
_MAX_BYTES = 1 << 28
# The memory the parse of a file may take. What it takes is estimated from
# the file's structural characters before it is parsed, each counted with
# the bytes that CPython's objects cost it at least (a list 56 and its
# pointer in its parent 8; a dict 232; an element or an entry, a float or
# its pointer, 32; a string, per quote, 28), and the text. A file of
# [re, im] pairs as write lays them out (indent=1) is estimated at 4.6
# times its size, so that every file up to _MAX_BYTES is read; the same
# written compactly at 14 times (read up to 115 MB), a forged one of empty
# lists at 22 times (refused from 73 MB on, before it takes more memory
# than its bytes).
_MAX_PARSE_BYTES = 3 << 29
_TOKEN_BYTES = ((b"[", 64), (b"{", 232), (b",", 32), (b":", 32), (b'"', 28))


def _parse_bytes(data: bytes) -> int:
    """The estimated memory of the parse of ``data``: the text and the objects."""
    return len(data) + sum(data.count(token) * cost for token, cost in _TOKEN_BYTES)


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


def followed(path: Path) -> Path:
    """The file that ``path`` names: the target of a symbolic link (of a
    chain of them), ``path`` itself otherwise."""
    return Path(os.path.realpath(path)) if path.is_symlink() else path


# The temporary files of write: ".<name>.<16 hex digits>.tmp" beside the file.
_TEMPORARY_DIGITS = 16


def _temporary_name(name: str) -> str:
    return f".{name}.{secrets.token_hex(_TEMPORARY_DIGITS // 2)}.tmp"


def too_long(path: Path) -> bool:
    """Whether the temporary file that a write of ``path`` makes beside it
    has a name, or a path, too long for the folder's file system (the
    longest names fit the file itself but not its temporary sibling)."""
    folder = path.parent
    temporary = os.fsencode(str(folder / _temporary_name(path.name)))
    try:
        most_name, most_path = os.pathconf(folder, "PC_NAME_MAX"), os.pathconf(folder, "PC_PATH_MAX")
    except OSError:  # no such folder: the write says so
        most_name, most_path = 255, 4096
    return len(os.fsencode(_temporary_name(path.name))) > most_name or len(temporary) >= most_path


def writable(path: Path) -> None:
    """Raises, before any work, the OSError that a write of ``path`` would
    end in for a name that does not fit its temporary sibling, naming
    ``path``."""
    if too_long(path):
        raise OSError(errno.ENAMETOOLONG, "File name too long for the temporary file a write makes beside it", str(path))


def remove_stale(path: Path) -> None:
    """Deletes the temporary files that a write of ``path`` killed midway
    left behind, and no other file: only names of the exact form
    write gives them (the caller makes sure that no write of the path is
    under way)."""
    prefix = f".{path.name}."
    own = re.compile(re.escape(prefix) + f"[0-9a-f]{{{_TEMPORARY_DIGITS}}}" + re.escape(".tmp"))
    for candidate in path.parent.glob(glob.escape(prefix) + "*.tmp"):
        if own.fullmatch(candidate.name) and candidate.is_file() and not candidate.is_symlink():
            candidate.unlink(missing_ok=True)


def write(path: Path, kind: str, version: int, payload: Any, what: str) -> None:
    """Writes the file so that a crash at any instant leaves either the old
    file or the new one: a temporary file in the same folder, flushed and
    synced to disk, renamed over the old one, and the folder synced. A
    symbolic link is followed (the file it points to is replaced); a path
    that holds anything but a regular file raises ValueError naming
    ``what`` and the path, and one in a folder that does not exist
    FileNotFoundError naming them."""
    path = followed(path)
    writable(path)
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = stat.S_IFREG
    if not stat.S_ISREG(mode):
        raise ValueError(f"{what} {path} is not a regular file.")
    text = json.dumps(
        {"format": kind, "version": version, "checksum": checksum(payload), "payload": payload},
        indent=1, allow_nan=False,
    )
    folder = path.parent
    temporary = str(folder / _temporary_name(path.name))
    # 0644 less the umask, as for any file of the user's: the group may read a saved result.
    try:
        handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    except FileNotFoundError:
        # Told by the caller's path: the temporary name is ours.
        raise FileNotFoundError(f"{what} {path} cannot be written: its folder does not exist.") from None
    try:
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
    ``version``; ValueError naming ``what`` and the file otherwise, and
    FileNotFoundError naming them for a file that does not exist."""
    document = _parsed(path, what)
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


def _parsed(path: Path, what: str) -> Any:
    """The JSON document of the regular file at ``path``. Opened without
    blocking (a FIFO would wait for a writer) and checked to be a regular
    file before a byte is read; the text is dropped as soon as it is parsed."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise FileNotFoundError(f"{what} {path} does not exist.") from None
    except OSError as error:
        raise ValueError(f"{what} {path} cannot be read: {error.strerror}.") from error
    if not stat.S_ISREG(os.fstat(handle).st_mode):
        os.close(handle)
        raise ValueError(f"{what} {path} is not a regular file.")
    with os.fdopen(handle, "rb") as file:
        try:
            data = file.read(_MAX_BYTES + 1)
        except OSError as error:
            raise ValueError(f"{what} {path} cannot be read: {error.strerror}.") from error
    if len(data) > _MAX_BYTES or _parse_bytes(data) > _MAX_PARSE_BYTES:
        raise ValueError(f"{what} {path} is too large to be one.")
    try:
        text = data.decode("utf-8")
        del data  # the bytes go before the parse makes its objects
        return json.loads(text, parse_constant=_refuse_constant)
    except (UnicodeDecodeError, json.JSONDecodeError, ValueError, RecursionError) as error:
        raise ValueError(f"{what} {path} is truncated or damaged: it is not a JSON document.") from error


def reason(error: BaseException) -> str:
    """Why a payload did not decode, for a message."""
    if isinstance(error, KeyError):
        return f"the entry {error.args[0]!r} is missing"
    return str(error).rstrip(".") or type(error).__name__


def now() -> str:
    """The date and time, UTC, in ISO 8601 to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def package_version() -> str:
    return __version__


def _refuse_constant(name: str) -> float:
    raise ValueError(f"{name} is not a number of this format.")


def encode_complex(values: StateArray) -> list[list[float]]:
    array = np.asarray(values, dtype=np.complex128).reshape(-1)
    pairs: list[list[float]] = np.stack([array.real, array.imag], axis=1).tolist()
    return pairs


# The integers of the files are the extension's 64-bit counters and indices,
# but for its counts of states and phase indices, read below
# _checks.COUNT_LIMIT by the searches: files of either size read alike.
_INTEGER_LIMIT = 2**63


def decode_complex(values: Any, length: int | None, name: str) -> NDArray[np.complex128]:
    """The complex array of ``[real, imaginary]`` pairs of finite numbers
    (``length`` of them, unless None); ValueError naming the field ``name``
    for anything else. Converted by NumPy at once: a file's millions of
    amplitudes take no Python loop."""
    wrong = ValueError(f"{name} is not a list of {'' if length is None else f'{length} '}complex numbers")
    if not isinstance(values, list) or (length is not None and len(values) != length):
        raise wrong
    if not values:
        return np.empty(0, dtype=np.complex128)
    try:
        pairs = np.array(values)
    except (ValueError, TypeError, OverflowError):  # ragged
        raise wrong from None
    if pairs.dtype != np.float64 or pairs.shape != (len(values), 2) or not np.all(np.isfinite(pairs)):
        raise wrong
    # A view, not re + 1j * im, which would turn a -0.0 into 0.0.
    array: NDArray[np.complex128] = np.ascontiguousarray(pairs).view(np.complex128).reshape(-1)
    return array


def _is_integer(x: Any, low: int, high: int) -> bool:
    return isinstance(x, int) and not isinstance(x, bool) and low <= x < high


def integer(value: Any, name: str, low: int = 0, high: int | None = None) -> int:
    """The int ``value`` in [low, high) (high: 2**63 unless given);
    ValueError naming the field ``name`` for anything else."""
    bound = _INTEGER_LIMIT if high is None else high
    if not _is_integer(value, low, bound):
        raise ValueError(f"{name} is not an integer from {low} to {bound - 1}")
    return int(value)


def integers(values: Any, length: int, name: str, low: int = 0, high: int | None = None) -> list[int]:
    """The list of ``length`` ints in [low, high) (high: 2**63 unless
    given); ValueError naming the field ``name`` for anything else."""
    bound = _INTEGER_LIMIT if high is None else high
    if not isinstance(values, list) or len(values) != length or not all(_is_integer(x, low, bound) for x in values):
        raise ValueError(f"{name} is not a list of {length} integers from {low} to {bound - 1}")
    return values


def number(value: Any, name: str) -> float:
    """The finite float ``value``; ValueError naming the field ``name`` otherwise."""
    if not (isinstance(value, float) and math.isfinite(value)):
        raise ValueError(f"{name} is not a finite number")
    return value


def floats(values: Any, length: int, name: str) -> list[float]:
    """The list of ``length`` finite floats; ValueError naming the field ``name`` otherwise."""
    if not isinstance(values, list) or len(values) != length or not all(
        isinstance(x, float) and math.isfinite(x) for x in values
    ):
        raise ValueError(f"{name} is not a list of {length} finite numbers")
    return values
