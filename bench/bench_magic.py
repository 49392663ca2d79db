"""The magic measures' cost: velmar_core against the same transform written with NumPy, in the same run.

M_2 of Haar-random qubit states, and the mana of Haar-random qutrit and
ququint (p = 5) states, on one thread. Times are processor time of the
process (thread-seconds), which on a machine shared with other work leaves
out the time spent waiting for a core; each side's best of ROUNDS rounds,
the two sides alternating. The NumPy reference computes the same sums by
the same method, a Z_d^n transform per shift: a batch of shifts at a time,
the shifted products by index arrays and the transform by butterflies along
each coordinate (qubits) or numpy.fft along each axis (odd d). It is timed on
a sample of the shifts and scaled to all of them, once its time would
exceed REFERENCE_SECONDS; the two sides' results are compared where it runs
in full.

    python bench/bench_magic.py [--largest-qubits 16] [--plot docs/magic_times.png]
"""

import argparse
import math
import time

import numpy as np

import velmar_core

ROUNDS = 3
BATCH = 64
REFERENCE_SECONDS = 20.0


def haar(size, rng):
    v = rng.normal(size=size) + 1j * rng.normal(size=size)
    return v / np.linalg.norm(v)


def digits(n, d):
    return (np.arange(d**n)[:, None] // d ** np.arange(n - 1, -1, -1)) % d


def shifted_indices(n, d, shifts, sign=1, centre=None):
    """Index arrays j -> (c + sign j) digit by digit for each c in ``shifts``
    (sign 1: j + x; sign -1: q - j), one row per shift."""
    dig = digits(n, d)
    weights = d ** np.arange(n - 1, -1, -1)
    return ((dig[shifts][:, None, :] + sign * dig[None, :, :]) % d) @ weights


def walsh_hadamard(batch, n):
    """The Walsh-Hadamard transform of each row, in place by butterflies."""
    rows = batch.shape[0]
    for k in range(n):
        view = batch.reshape(rows, 2 ** (n - 1 - k), 2, 2**k)
        a, b = view[:, :, 0, :].copy(), view[:, :, 1, :]
        view[:, :, 0, :] += b
        view[:, :, 1, :] = a - b
    return batch


def zd_transform(batch, n, d):
    """sum_t w^(-l.t) x_t of each row: numpy.fft along each coordinate."""
    return np.fft.fftn(batch.reshape((batch.shape[0],) + (d,) * n), axes=tuple(range(1, n + 1))).reshape(
        batch.shape[0], -1
    )


def numpy_m2(psi, n, shifts):
    """sum_P |<P>|^4 over the shifts given (all of them: the M_2 moment)."""
    total = 0.0
    for start in range(0, len(shifts), BATCH):
        x = shifts[start : start + BATCH]
        batch = np.conj(psi)[None, :] * psi[np.arange(psi.size)[None, :] ^ x[:, None]]
        e = np.abs(walsh_hadamard(batch, n)) ** 2
        total += float((e * e).sum())
    return total


def numpy_mana(psi, n, d, points):
    """sum_u |W(u)| over the points q given."""
    total = 0.0
    for start in range(0, len(points), BATCH):
        q = points[start : start + BATCH]
        g = psi[shifted_indices(n, d, q, -1)] * np.conj(psi[shifted_indices(n, d, q, 1)])
        total += float(np.abs(zd_transform(g, n, d).real).sum()) / d**n
    return total


def timed(call):
    started = time.process_time()
    value = call()
    return time.process_time() - started, value


def reference(call, shifts, full_seconds_guess):
    """(seconds for every shift, value or None): a sample when the whole would take too long."""
    if full_seconds_guess <= REFERENCE_SECONDS:
        seconds, value = timed(lambda: call(shifts))
        return seconds, value
    sample = shifts[: max(BATCH, int(len(shifts) * REFERENCE_SECONDS / full_seconds_guess) // BATCH * BATCH)]
    seconds, _ = timed(lambda: call(sample))
    return seconds * len(shifts) / len(sample), None


def bench(kind, n, d, rng, guess):
    psi = haar(d**n, rng)
    shifts = np.arange(d**n)
    if kind == "M2":
        ours = lambda: velmar_core.stabilizer_renyi_entropy(psi, n, d, 2, threads=1, verbose=False)["moment"]
        theirs = lambda s: numpy_m2(psi, n, s)
    else:
        ours = lambda: math.exp(velmar_core.mana(psi, n, d, threads=1, verbose=False)["mana"])
        theirs = lambda s: numpy_mana(psi, n, d, s)
    best_ours = best_theirs = math.inf
    agree = None
    for _ in range(ROUNDS if guess < 60 else 1):
        seconds, value = timed(ours)
        best_ours = min(best_ours, seconds)
        seconds, reference_value = reference(theirs, shifts, guess)
        best_theirs = min(best_theirs, seconds)
        guess = best_theirs
        if reference_value is not None:
            agree = abs(value - reference_value) <= 1e-9 * abs(reference_value)
    return best_ours, best_theirs, agree


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--largest-qubits", type=int, default=16)
    parser.add_argument("--largest-qutrits", type=int, default=9)
    parser.add_argument("--largest-ququints", type=int, default=6)
    parser.add_argument("--plot", default=None, help="a PNG of time against n")
    args = parser.parse_args()
    rng = np.random.default_rng(2027)
    cases = [("M2", n, 2) for n in range(8, args.largest_qubits + 1)]
    cases += [("mana", n, 3) for n in range(4, args.largest_qutrits + 1)]
    cases += [("mana", n, 5) for n in range(3, args.largest_ququints + 1)]
    print(f"{'measure':8} {'d':>2} {'n':>3} {'velmar_core s':>14} {'NumPy s':>10} {'ratio':>7}  agree")
    rows = []
    guess = 0.0
    last_kind = None
    for kind, n, d in cases:
        if (kind, d) != last_kind:
            guess, last_kind = 0.0, (kind, d)
        ours, theirs, agree = bench(kind, n, d, rng, guess)
        guess = theirs * d * d * (n + 1) / n
        rows.append((kind, d, n, ours, theirs))
        shown = "-" if agree is None else ("yes" if agree else "NO")
        print(f"{kind:8} {d:>2} {n:>3} {ours:>14.4g} {theirs:>10.4g} {theirs / ours:>7.1f}  {shown}", flush=True)
    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(6, 4))
        for kind, d, style in (("M2", 2, "o"), ("mana", 3, "s"), ("mana", 5, "^")):
            picked = [r for r in rows if r[0] == kind and r[1] == d]
            if picked:
                ns = [r[2] for r in picked]
                ax.semilogy(ns, [r[3] for r in picked], style + "-", label=f"{kind}, d={d}: velmar_core")
                ax.semilogy(ns, [r[4] for r in picked], style + "--", label=f"{kind}, d={d}: NumPy", alpha=0.6)
        ax.set_xlabel("n (qudits)")
        ax.set_ylabel("thread-seconds")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
        fig.tight_layout()
        fig.savefig(args.plot, dpi=80)


if __name__ == "__main__":
    main()
