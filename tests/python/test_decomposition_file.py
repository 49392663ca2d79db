"""Saved decompositions load back exactly, and a file that is damaged,
tampered with or of a later format is refused, naming the file and the reason."""

import errno
import json
import pickle
import time
import tracemalloc

import numpy as np
import pytest

import velmar_core
from states import t_state_power
from velmar_core import load_decomposition, save_decomposition, stabilizer_description, stabilizer_state
from velmar_core.files import datafile as _datafile


def random_stabilizer(rng, n, p):
    """A stabilizer state of random subspace, offset and phases."""
    k = int(rng.integers(0, n + 1))
    while True:
        basis = rng.integers(0, p, size=(k, n))
        if np.linalg.matrix_rank(basis) == k or p > 2 and k == 0:
            break
    description = {
        "k": k, "offset": rng.integers(0, p, n).tolist(), "basis": basis.tolist(),
        "linear": rng.integers(0, p, k).tolist(), "diagonal": rng.integers(0, p, k).tolist(),
        "cross": rng.integers(0, p, k * (k - 1) // 2).tolist(), "quarter": rng.integers(0, 4, k).tolist(),
    }
    try:
        return stabilizer_state(description, n, p)
    except ValueError:  # rows dependent mod p
        return random_stabilizer(rng, n, p)


@pytest.fixture(params=[(3, 2), (2, 3)], ids=["qubits", "qutrits"])
def decomposition(request, tmp_path):
    """A file of four scaled, phased stabilizer states whose sum is the target."""
    n, p = request.param
    rng = np.random.default_rng(5)
    basis = [(0.5 + j) * np.exp(1j * j) * random_stabilizer(rng, n, p) for j in range(4)]
    coefficients = rng.normal(size=4) + 1j * rng.normal(size=4)
    target = sum(c * b for c, b in zip(coefficients, basis))
    path = tmp_path / "d.json"
    save_decomposition(path, target, basis, coefficients, n, p, seed=12, settings={"fit": "qr"})
    return path, target, basis, coefficients, n, p


def test_a_saved_decomposition_loads_back_verified(decomposition):
    path, target, basis, coefficients, n, p = decomposition
    saved = load_decomposition(path)
    assert (saved.n, saved.p) == (n, p)
    np.testing.assert_array_equal(saved.target, target)
    norms = np.array([np.linalg.norm(b) for b in basis])
    np.testing.assert_array_equal(saved.coefficients, coefficients * norms)
    for state, original, description in zip(saved.basis, basis, saved.descriptions):
        np.testing.assert_allclose(state, original / np.linalg.norm(original), atol=1e-13)
        expected = stabilizer_description(original / np.linalg.norm(original), n, p)
        assert description == expected
    rebuilt = sum(c * b for c, b in zip(saved.coefficients, saved.basis))
    np.testing.assert_allclose(rebuilt, target, atol=1e-12)
    assert saved.relative_residual < 1e-14
    assert saved.metadata["seed"] == 12 and saved.metadata["settings"] == {"fit": "qr"}
    assert saved.metadata["package_version"] and saved.metadata["date"].startswith("20")


def rewrite(path, change):
    """Applies ``change`` to the payload and writes the file with a valid
    checksum, as a deliberate forger would."""
    document = json.loads(path.read_text())
    change(document["payload"])
    document["checksum"] = _datafile.checksum(document["payload"])
    path.write_text(json.dumps(document))


def scale_coefficient(payload):
    payload["coefficients"][1][0] *= 1.001


def move_amplitude(payload):
    amplitudes = payload["states"][0]["amplitudes"]
    amplitudes[0], amplitudes[-1] = amplitudes[-1], amplitudes[0]


def turn_phase(payload):
    payload["states"][2]["description"]["phase"] += 0.1


def shift_offset(payload):
    description = payload["states"][3]["description"]
    description["offset"] = [(x + 1) % payload["p"] for x in description["offset"]]


def swap_target(payload):
    payload["target"]["amplitudes"][0][1] += 0.5


def lower_the_claim(payload):
    payload["relative_residual"] = 0.0
    payload["coefficients"][0][1] += 1e-6


def make_a_string(payload):
    payload["states"][1]["description"]["k"] = "1"


TAMPERING = {
    "a coefficient": (scale_coefficient, "the residual"),
    "a state's amplitudes": (move_amplitude, "state 0 does not match its description"),
    "a state's phase": (turn_phase, "state 2 does not match its description"),
    "a state's offset": (shift_offset, "not in canonical form|state 3 does not match its description"),
    "the target": (swap_target, "the target does not match its SHA-256"),
    "coefficients under a zero residual": (lower_the_claim, "the residual"),
    "a field's type": (make_a_string, "is malformed"),
}


@pytest.mark.parametrize("change, reason", TAMPERING.values(), ids=TAMPERING.keys())
def test_a_tampered_decomposition_is_refused(decomposition, change, reason):
    path = decomposition[0]
    rewrite(path, change)
    before = path.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        load_decomposition(path)
    assert str(path) in str(caught.value)
    assert path.read_bytes() == before


def truncate(data):
    return data[: len(data) // 2]


def flip_a_bit(data):
    # A digit of an amplitude's fraction: still JSON, another number.
    at = data.index(b".", data.index(b"amplitudes")) + 3
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1 :]


def later_format(data):
    document = json.loads(data)
    document["version"] = 2
    return json.dumps(document).encode()


def a_pickle(data):
    return pickle.dumps({"format": "velmar_core decomposition"})


def deep_nesting(data):
    return b"[" * 100000 + b"]" * 100000


def infinity(data):
    return data.replace(b'"relative_residual": ', b'"relative_residual": 1e999, "x": ', 1)


DAMAGE = {
    "truncated": (truncate, "truncated or damaged"),
    "a bit flipped": (flip_a_bit, "checksum does not match"),
    "a later format": (later_format, "format version 2, written by a later velmar_core"),
    "a pickle": (a_pickle, "truncated or damaged"),
    "nested too deep": (deep_nesting, "truncated or damaged|not a velmar_core"),
    "an infinite number": (infinity, "checksum does not match|truncated or damaged"),
}


@pytest.mark.parametrize("damage, reason", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_damaged_or_foreign_file_is_refused_and_left_alone(decomposition, damage, reason):
    path = decomposition[0]
    path.write_bytes(damage(path.read_bytes()))
    before = path.read_bytes()
    with pytest.raises(ValueError, match=reason) as caught:
        load_decomposition(path)
    assert str(path) in str(caught.value)
    assert path.read_bytes() == before


def test_only_stabilizer_states_and_json_metadata_are_saved(tmp_path):
    t = np.array([1, np.exp(1j * np.pi / 4)]) / np.sqrt(2)
    with pytest.raises(ValueError, match="every basis state must be a stabilizer state."):
        save_decomposition(tmp_path / "t.json", t, [t], [1.0], 1, 2)
    with pytest.raises(TypeError, match="metadata must be JSON data"):
        save_decomposition(tmp_path / "t.json", t, [np.array([1, 0]), np.array([0, 1])], t, 1, 2, when=object())
    assert not (tmp_path / "t.json").exists()


def test_the_hunt_saves_what_it_finds(client, tmp_path):
    target = t_state_power(3)
    hunt = velmar_core.find_decomposition(
        target, 3, 2, 3, client=client, seed=1, cooling_rate=0.95, verbose=False, save_to=tmp_path / "found"
    )
    assert hunt.found
    (path,) = (tmp_path / "found").iterdir()
    assert path.name == f"decomposition-n3-p2-k3-seed1-chain{hunt.chain}.json"
    saved = load_decomposition(path)
    np.testing.assert_array_equal(saved.target, target)
    assert saved.relative_residual <= hunt.result.cost / np.linalg.norm(target) + 1e-15
    assert saved.metadata["chain"] == hunt.chain and saved.metadata["settings"]["cooling_rate"] == 0.95


def half_the_coefficients(payload):
    """Coefficients that do not rebuild the target, with the residual they
    leave recorded: a file that agrees with itself."""
    for pair in payload["coefficients"]:
        pair[0], pair[1] = pair[0] / 2, pair[1] / 2
    payload["relative_residual"] = 0.5


def no_states(payload):
    payload["states"], payload["coefficients"], payload["relative_residual"] = [], [], 1.0


def another_target(payload):
    target = _datafile.decode_complex(payload["target"]["amplitudes"], None, "target")
    target = target[::-1].copy()
    payload["target"] = {"sha256": _datafile.fingerprint(target), "amplitudes": _datafile.encode_complex(target)}
    payload["relative_residual"] = 2.0


NOT_A_DECOMPOSITION = {
    "coefficients that rebuild half of it": (half_the_coefficients, "relative residual 0.5 is above max_relative"),
    "no states": (no_states, "it holds no states"),
    "another target, its hash recomputed": (another_target, "is above max_relative_residual 1e-09"),
}


@pytest.mark.parametrize("change, reason", NOT_A_DECOMPOSITION.values(), ids=NOT_A_DECOMPOSITION.keys())
def test_a_file_that_does_not_decompose_its_target_is_refused(decomposition, change, reason):
    path = decomposition[0]
    rewrite(path, change)
    with pytest.raises(ValueError, match=reason) as caught:
        load_decomposition(path)
    assert str(path) in str(caught.value) and "fails verification" in str(caught.value)


def test_an_approximate_decomposition_loads_when_asked_for(decomposition):
    path = decomposition[0]
    rewrite(path, half_the_coefficients)
    with pytest.raises(ValueError, match="above max_relative_residual 0.1"):
        load_decomposition(path, max_relative_residual=0.1)
    for most in (0.6, None):
        assert load_decomposition(path, max_relative_residual=most).relative_residual == pytest.approx(0.5, rel=1e-12)


@pytest.mark.parametrize("most, error", [(-1.0, ValueError), (float("nan"), ValueError), ("1e-3", TypeError)])
def test_max_relative_residual_is_checked(decomposition, most, error):
    with pytest.raises(error, match="max_relative_residual must be"):
        load_decomposition(decomposition[0], max_relative_residual=most)


@pytest.mark.parametrize("n", [10**9, 10**4000, 2**63, 0], ids=["1e9", "1e4000", "2**63", "0"])
def test_a_file_claiming_a_huge_n_is_refused_at_once(decomposition, n):
    path = decomposition[0]
    # Counted in memory, which a loaded machine does not stretch as it
    # stretches the clock: p**n for n = 1e9 alone takes a hundred megabytes
    # (and seconds) more than loading the sound file; the larger ones never
    # end, which the generous bound on the time catches.
    def peak_bytes(load):
        tracemalloc.start()
        try:
            load()
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    sound = peak_bytes(lambda: load_decomposition(path))
    rewrite(path, lambda payload: payload.update(n=n))

    def refused():
        with pytest.raises(ValueError, match="is malformed: (the target does not have p\\*\\*n amplitudes|n is not an)"):
            load_decomposition(path)

    clock = time.monotonic()
    assert peak_bytes(refused) < sound + 2**24
    assert time.monotonic() - clock < 30


def test_signed_zeros_and_the_target_hash_load_back_bit_for_bit(tmp_path):
    target = np.array([-0.0, 1.0 - 0.0j, complex(0.0, -0.0), -1.0]) / np.sqrt(2)
    basis = [np.array([0, 1, 0, 0]), np.array([0, 0, 0, 1])]
    save_decomposition(tmp_path / "z.json", target, basis, [1 / np.sqrt(2), -1 / np.sqrt(2)], 2, 2)
    saved = load_decomposition(tmp_path / "z.json")
    assert saved.target.tobytes() == target.astype(np.complex128).tobytes()


@pytest.mark.parametrize(
    "call, message",
    [
        # A ValueError before, where save_decomposition raised FileNotFoundError.
        (lambda path: load_decomposition(path), "decomposition file {path} does not exist."),
        # FileNotFoundError naming the internal temporary file before.
        (lambda path: save_decomposition(path, np.ones(2) / np.sqrt(2), [np.ones(2) / np.sqrt(2)], [1.0], 1, 2),
         "decomposition file {path} cannot be written: its folder does not exist."),
    ],
    ids=["load", "save"],
)
def test_a_missing_file_or_folder_raises_file_not_found_naming_the_callers_path(tmp_path, call, message):
    path = tmp_path / "missing" / "d.json"
    with pytest.raises(FileNotFoundError) as caught:
        call(path)
    assert str(caught.value) == message.format(path=path)
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize("length", [234, 250])
def test_a_name_too_long_for_the_temporary_file_is_refused_before_the_work(tmp_path, length):
    """The name fits the file system but not the temporary file beside it
    that the atomic write makes: an OSError naming the caller's path, before
    the states are checked and described."""
    path = tmp_path / ("d" * (length - 5) + ".json")
    bell = np.array([1, 0, 0, 1]) / np.sqrt(2)
    with pytest.raises(OSError) as caught:
        save_decomposition(path, bell, [np.array([1, 0, 0, 0]), np.array([0, 0, 0, 1])], [0.5**0.5] * 2, 2, 2)
    assert caught.value.errno == errno.ENAMETOOLONG and caught.value.filename == str(path)
    assert list(tmp_path.iterdir()) == []


# Targets whose squared norms overflow or underflow, each with the state |0>
# for its first amplitude alone: the residual is the second amplitude.
BEYOND_SQUARES = {
    "huge": (np.array([1.5e154, 1e154]), 1.5e154, 1 / np.sqrt(3.25)),
    "tiny": (np.array([1e-160, 1e-165]), 1e-160, 1e-5),
    "subnormal": (np.array([1e-310, 1e-315]), 1e-310, 1e-5),
}


@pytest.mark.parametrize("target, coefficient, residual", BEYOND_SQUARES.values(), ids=BEYOND_SQUARES.keys())
def test_norms_whose_squares_leave_the_floats_are_taken_scaled_on_every_path(tmp_path, target, coefficient, residual):
    """Unscaled, the huge target's norm is infinite and the tiny residual's
    zero: either way a half decomposition passed as exact."""
    zero = np.array([1.0, 0.0])
    check = velmar_core.verify_decomposition(target, [zero], [coefficient], 1, 2)
    assert check.relative_residual == pytest.approx(residual, rel=1e-9)
    path = tmp_path / "d.json"
    save_decomposition(path, target, [zero], [coefficient], 1, 2)
    with pytest.raises(ValueError, match=r"fails verification: its relative residual .* is above max_relative_residual"):
        load_decomposition(path)
    loaded = load_decomposition(path, max_relative_residual=None)
    assert loaded.relative_residual == pytest.approx(residual, rel=1e-9)
    with open(path) as file:
        assert json.load(file)["payload"]["relative_residual"] == pytest.approx(residual, rel=1e-9)
