"""The package's files are regular files: a FIFO, a device or a folder at a
path is refused at once, a symbolic link is followed, and only the package's
own temporary files are ever deleted."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmar_core
from velmar_core import load_decomposition, save_decomposition

TARGET = np.exp(1j * np.arange(8) ** 2 / 5) * np.linspace(1, 3, 8)
BELL = np.array([1, 0, 0, 1]) / np.sqrt(2)
BELL_BASIS = [np.array([1, 0, 0, 0]), np.array([0, 0, 0, 1])]

# Each opens a path of the package's, given as PATH.
OPENERS = {
    "a checkpoint": "velmar_core.closest_stabilizer_state(TARGET, 3, 2, verbose=False, checkpoint=PATH)",
    "a decomposition to load": "velmar_core.load_decomposition(PATH)",
    "a decomposition to save": "velmar_core.save_decomposition(PATH, BELL, BELL_BASIS, [0.5**0.5] * 2, 2, 2)",
}


@pytest.mark.parametrize("call", OPENERS.values(), ids=OPENERS.keys())
def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path, call):
    path = tmp_path / "fifo.json"
    os.mkfifo(path)
    script = textwrap.dedent(f"""
        import numpy as np, velmar_core
        TARGET = np.exp(1j * np.arange(8) ** 2 / 5) * np.linspace(1, 3, 8)
        BELL = np.array([1, 0, 0, 1]) / np.sqrt(2)
        BELL_BASIS = [np.array([1, 0, 0, 0]), np.array([0, 0, 0, 1])]
        PATH = {str(path)!r}
        try:
            {call}
        except ValueError as error:
            print(error)
    """)
    # In a process of its own: an open() that blocks would hang this one for good.
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().endswith(f"{path} is not a regular file.")
    assert path.is_fifo()


@pytest.mark.parametrize("call", OPENERS.values(), ids=OPENERS.keys())
def test_a_folder_is_refused_naming_it(tmp_path, call):
    folder = tmp_path / "folder.json"
    folder.mkdir()
    with pytest.raises(ValueError, match="is not a regular file|cannot be read") as caught:
        eval(call, globals(), {"PATH": folder})
    assert str(folder) in str(caught.value) and ".tmp" not in str(caught.value)
    assert os.listdir(tmp_path) == ["folder.json"] and os.listdir(folder) == []


def test_a_symlinked_checkpoint_is_followed_and_stays_a_link(tmp_path):
    (tmp_path / "runs").mkdir()
    real = tmp_path / "runs" / "c.json"
    link = tmp_path / "c.json"
    link.symlink_to(real)
    first = velmar_core.closest_stabilizer_state(TARGET, 3, 2, verbose=False, checkpoint=link)
    assert link.is_symlink() and real.is_file()
    written = real.read_bytes()
    again = velmar_core.closest_stabilizer_state(TARGET, 3, 2, verbose=False, checkpoint=link)
    assert again["f_max"] == first["f_max"] and real.read_bytes() == written
    assert sorted(os.listdir(tmp_path / "runs")) == ["c.json"]


def test_a_decomposition_saved_through_a_link_replaces_its_target(tmp_path):
    real = tmp_path / "real.json"
    link = tmp_path / "link.json"
    link.symlink_to(real)
    save_decomposition(link, BELL, BELL_BASIS, [0.5**0.5] * 2, 2, 2)
    assert link.is_symlink() and load_decomposition(real).descriptions[1]["offset"] == [1, 1]


@pytest.mark.parametrize("name", ["*.json", "run[1].json", "c?.json", "plain.json"])
def test_only_the_packages_own_temporary_files_are_deleted(tmp_path, name):
    """A run deletes the temporary files that a killed write of its file
    left, by their exact names, and nothing that merely looks like them."""
    others = [".a.json.precious.tmp", ".run1.json.keep.tmp", ".c1.json.0123456789abcdef.tmp",
              f".{name}.keep.tmp", f".{name}.0123456789abcdef0.tmp", f".{name}.0123456789ABCDEF.tmp"]
    for other in others:
        (tmp_path / other).write_text("keep me")
    stale = tmp_path / f".{name}.0123456789abcdef.tmp"
    stale.write_text("{")
    velmar_core.closest_stabilizer_state(TARGET, 3, 2, verbose=False, checkpoint=tmp_path / name)
    assert not stale.exists()
    assert sorted(os.listdir(tmp_path)) == sorted([name, *others])


LOAD_AND_MEASURE = """
    import json, resource, sys
    import velmar_core
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        velmar_core.load_decomposition(sys.argv[1])
        outcome = None
    except ValueError as error:
        outcome = str(error)
    print(json.dumps([outcome, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024]))
"""

# Structures no file of the package has at length, that a parse turns into
# many times their size of objects (a list of 64 bytes for the 3 of "[],").
FORGED_STRUCTURES = {
    "empty lists": ("[], ", 80_000_000),
    "empty objects": ("{}, ", 30_000_000),
}


@pytest.mark.parametrize("unit, size", FORGED_STRUCTURES.values(), ids=FORGED_STRUCTURES.keys())
def test_a_forged_file_that_would_take_gigabytes_to_parse_is_refused_before_it_is_parsed(tmp_path, unit, size):
    path = tmp_path / "forged.json"
    with open(path, "w") as file:
        file.write('{"format": "velmar_core decomposition", "version": 1, "checksum": "sha256:0", "payload": {"metadata": [')
        file.write(unit * (size // len(unit)) + "[]]}}")
    process = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LOAD_AND_MEASURE), str(path)], capture_output=True, text=True, timeout=300
    )
    assert process.returncode == 0, process.stderr
    outcome, growth = json.loads(process.stdout)
    assert outcome == f"decomposition file {path} is too large to be one."
    assert growth < 2 * size, f"the load took {growth / size:.1f} times the file's size"
