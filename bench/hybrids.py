"""Hybrid decomposition methods: the beam pursuit, the exact search and the
annealing chains combined, for the rank hunts of bench/hunt_past_bounds.py
and the calibration of bench/calibrate_hunt.py.

- :func:`pursuit_then_chains`: the pursuit to k - 1 states (or k), then
  chains at k started from its basis (and a random state for each one
  missing).
- :func:`exchange_step`: from an exact decomposition of k states, one of
  k - 1 nearby: a pair of states replaced by one (the closest stabilizer
  state to the pair's part of the target, or to the target's part outside
  the other k - 2), refitted, and polished by short chains from that basis.
  :func:`reduce_decomposition` repeats it while it stays exact.
- :func:`product_decomposition`: the tensor product of two decompositions,
  a start for the exchange steps.
- :func:`orbit_pursuit`: for a tensor power, a sum closed under the cyclic
  shift of the qudits, built one orbit of states at a time, fitted with one
  coefficient per orbit (:func:`cyclic_orbit_fit`); :func:`orbit_chains`
  anneals such sums, orbits of n states and states fixed by the shift.

Everything goes through the package's public functions. Chain i of a run has
the seed ``seed + i * 1000003``, as in the hunts, so a run repeats for its
seed.

    >>> import numpy as np
    >>> from velmar_core import states
    >>> t = states.tensor_power(states.T, 2)
    >>> found = exchange_step(t.amplitudes, 2, 2, [np.eye(4)[i] for i in range(4)], seed=1)
    >>> len(found.basis), found.cost < 1e-9
    (3, True)
"""

import itertools
import math
import signal
import time
from typing import NamedTuple

import numpy as np

import velmar_core

STRIDE = 1000003  # the seed stride of the chains of one hunt
EXACT = 1e-9  # the cost at which a decomposition counts as exact, as in the hunts

# Polishing chains start from a basis that is already close: a low first
# temperature keeps it (at the hunt's 1.0 a chain forgets its start within
# the first temperatures), and a short schedule is enough to settle it.
POLISH = dict(initial_temperature=0.02, cooling_rate=0.95, num_iterations_at_temp=300)


class Found(NamedTuple):
    """The best decomposition a method reached, and what it cost."""

    basis: list[np.ndarray]
    coefficients: np.ndarray
    cost: float
    cpu_seconds: float
    steps: list[str]  # what was done, a line each, for the record


def clifford_gates(p):
    """One-qudit Fourier and quadratic phase gates, as matrices."""
    j = np.arange(p)
    w = np.exp(2j * np.pi / p)
    fourier = w ** np.outer(j, j) / np.sqrt(p)
    phase = np.diag([1, 1j]) if p == 2 else np.diag(w ** (j * j))
    return fourier, phase


def random_gate(state, n, p, rng):
    """The state (an array of n axes of p) after one random Fourier, phase or
    sum gate on random qudits."""
    fourier, phase = clifford_gates(p)
    kind = rng.integers(3 if n > 1 else 2)
    if kind < 2:
        q = rng.integers(n)
        gate = fourier if kind == 0 else phase
        return np.moveaxis(np.tensordot(gate, state, axes=([1], [q])), 0, q)
    a, b = rng.choice(n, size=2, replace=False)
    # SUM: |x_a, x_b> -> |x_a, x_b + x_a>, so the amplitude at x_b came from x_b - x_a.
    moved = np.empty_like(state)
    for x in range(p):
        index = [slice(None)] * n
        index[a] = x
        moved[tuple(index)] = np.roll(state[tuple(index)], x, axis=b - (b > a))
    return moved


def random_stabilizer_state(n, p, rng):
    """|0...0> after a random circuit of 20 n^2 Fourier, phase and sum gates,
    times a random phase (drawn here, not by the package, so the state is not
    biased towards the search's own moves)."""
    state = np.zeros((p,) * n, dtype=complex)
    state[(0,) * n] = 1.0
    for _ in range(20 * n * n):
        state = random_gate(state, n, p, rng)
    vector = state.reshape(-1) * np.exp(2j * np.pi * rng.random())
    assert velmar_core.is_stabilizer_state(vector, n, p)
    return vector


def fitted(target, basis):
    """(coefficients, residual norm) of the least-squares fit of the target by the basis."""
    fit = velmar_core.least_squares_solve(target, list(basis))
    return fit.coefficients, fit.residual_norm


def chains_from(target, n, p, basis, *, seed, seconds, chains=None, settings=None, first_chain=0):
    """Chains first_chain, first_chain + 1, ... started from ``basis`` (len(basis)
    states), each ``run_sa_pauli_expansion`` with ``initial_basis=basis`` and
    the seed ``seed + i * 1000003``, until one is exact, ``chains`` have run
    or ``seconds`` of CPU time are spent (at least one chain).

    Returns (the best chain's AnnealingResult, chains run, CPU seconds).
    ``settings`` default to the hunt's, ``velmar_core.hunt_defaults(p)``.
    """
    settings = velmar_core.hunt_defaults(p) if settings is None else settings
    best, spent, run = None, 0.0, 0
    while run == 0 or (spent < seconds and (chains is None or run < chains) and best.cost > EXACT):
        started = time.process_time()
        result = velmar_core.run_sa_pauli_expansion(
            target, n, p, len(basis), list(basis), seed=(seed + (first_chain + run) * STRIDE) % 2**64,
            num_chains=1, verbose=False, **settings,
        )
        spent += time.process_time() - started
        run += 1
        best = result if best is None or result.cost < best.cost else best
    return best, run, spent


def pursuit_then_chains(target, n, p, k, *, beam_width=5, candidates=64, head=None, seed=2026, seconds=60.0,
                        settings=None, threads=1):
    """The pursuit to ``head`` states (default k - 1), then chains at k from its
    basis, a random stabilizer state (drawn from ``seed``) for each state
    missing, for ``seconds`` of CPU time in all (the pursuit's included).

    >>> from velmar_core import states
    >>> t = states.tensor_power(states.T, 3)
    >>> found = pursuit_then_chains(t.amplitudes, 3, 2, 3, seconds=5.0)
    >>> len(found.basis), found.cost < 1e-9
    (3, True)
    """
    head = k - 1 if head is None else head
    started = time.process_time()
    partial = velmar_core.pursue_decomposition(
        target, n, p, head, beam_width=beam_width, candidates=candidates, threads=threads, verbose=False
    )
    spent = time.process_time() - started
    steps = [f"pursuit to {head} (beam {beam_width}, {candidates} candidates): residual {partial.cost:.3e}, "
             f"{spent:.1f} CPU s"]
    if partial.cost <= EXACT:
        return Found(partial.basis, partial.coefficients, partial.cost, spent, steps)
    rng = np.random.default_rng([seed, n, p, k])
    basis = list(partial.basis) + [random_stabilizer_state(n, p, rng) for _ in range(k - len(partial.basis))]
    best, run, chained = chains_from(target, n, p, basis, seed=seed, seconds=max(seconds - spent, 0.0),
                                     settings=settings)
    steps.append(f"chains from its basis at k = {k}: {run} run, best {best.cost:.3e}, {chained:.1f} CPU s")
    return Found(best.basis, best.coefficients, best.cost, spent + chained, steps)


class _Late(Exception):
    """The exact search ran past its time."""


def _late(signum, frame):
    raise _Late


def closest_state(vector, n, p, *, limit=10.0, threads=1, seed=2026):
    """A stabilizer state of large overlap with the vector: the closest, by the
    exact search, if that ends within ``limit`` seconds of wall time, else
    (or at once, for a ``limit`` of 0) the best of one short chain at k = 1
    (a second or two; at seven qubits it reached the exact search's
    fidelity in the cases tried). The search looks for the overall best
    only (``per_k=False``), which takes about a second on one thread for the
    sums of two states of a product decomposition of |T>^8, where finding
    every dimension's best took 14 s to over 6 minutes; the limit stays as
    a guard.

    The search is stopped by SIGALRM (it checks for signals about once a
    second), so this runs on the main thread only."""
    if limit > 0:
        previous = signal.signal(signal.SIGALRM, _late)
        signal.setitimer(signal.ITIMER_REAL, limit)
        try:
            return velmar_core.closest_stabilizer_state(vector, n, p, threads=threads, verbose=False,
                                                        per_k=False)["state"]
        except _Late:
            pass
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
    unit = vector / np.linalg.norm(vector)
    settings = dict(velmar_core.hunt_defaults(p), **POLISH)
    return velmar_core.run_sa_pauli_expansion(unit, n, p, 1, [], seed=seed, num_chains=1, verbose=False,
                                              **settings).basis[0]


def merged_candidates(target, n, p, basis, coefficients, i, j, *, limit=10.0, threads=1, seed=2026):
    """Stabilizer states to stand for states i and j together: the closest to
    their part of the target, c_i s_i + c_j s_j, and the closest to the
    target's part outside the span of the other states (the one the pursuit
    would add there), each by :func:`closest_state`; without repeats.
    Returns (the other states, the candidates)."""
    others = [state for m, state in enumerate(basis) if m not in (i, j)]
    outside = target - (np.tensordot(fitted(target, others)[0], np.array(others), axes=1) if others else 0)
    found = []
    for part in (coefficients[i] * basis[i] + coefficients[j] * basis[j], outside):
        if np.linalg.norm(part) < 1e-12:
            continue
        state = closest_state(part, n, p, limit=limit, threads=threads, seed=seed)
        if all(abs(abs(np.vdot(state, kept)) - 1.0) > 1e-9 for kept in found):
            found.append(state)
    return others, found


def ranked_pairs(target, basis):
    """The pairs (i, j) of states, those whose removal costs the least first:
    by the residual of the fit by the other k - 2 states."""
    pairs = list(itertools.combinations(range(len(basis)), 2))
    removal = [fitted(target, [s for m, s in enumerate(basis) if m not in pair])[1] if len(basis) > 2 else
               np.linalg.norm(target) for pair in pairs]
    return [pairs[m] for m in np.argsort(removal, kind="stable")]


def exchange_bases(target, n, p, basis, *, pairs=None, limit=10.0, threads=1, seed=2026, seconds=math.inf):
    """Bases of k - 1 states near the k given: for each of the ``pairs`` pairs
    of states cheapest to remove (all by default), the other k - 2 and each
    of the pair's :func:`merged_candidates`, refitted. ``seconds`` bounds the
    CPU time (at least one pair is tried). Returns (the bases as (residual,
    basis), best first; a line saying what was done)."""
    started = time.process_time()
    coefficients, _ = fitted(target, basis)
    tried = []  # (residual, order tried, basis of k - 1)
    order = ranked_pairs(target, basis)[:pairs]
    for done, (i, j) in enumerate(order, 1):
        others, candidates = merged_candidates(target, n, p, basis, coefficients, i, j, limit=limit, threads=threads,
                                               seed=seed + len(tried))
        for state in candidates:
            trial = others + [state]
            tried.append((fitted(target, trial)[1], len(tried), trial))
        if time.process_time() - started > seconds:
            break
    tried.sort(key=lambda entry: entry[:2])
    line = (f"exchange {len(basis)} -> {len(basis) - 1}: {len(tried)} bases from {done} of {len(order)} pairs, "
            f"best refit {tried[0][0]:.3e}, {time.process_time() - started:.1f} CPU s")
    return [(residual, trial) for residual, _, trial in tried], line


def polished(target, n, p, tried, *, polish=4, polish_chains=2, rounds=1, seed=2026, settings=None,
             seconds=math.inf):
    """The best of ``polish_chains`` short chains (``POLISH`` over ``settings``,
    default the hunt's) from each of the ``polish`` best bases of
    :func:`exchange_bases`; ``rounds`` times, each round with chains of its
    own, until one is exact or ``seconds`` of CPU time are spent. Returns
    (the best :class:`Found`, its cpu_seconds the time spent; a line)."""
    started = time.process_time()
    chain_settings = dict(velmar_core.hunt_defaults(p) if settings is None else settings, **POLISH)
    best, run = None, 0
    for round_ in range(rounds):
        for rank, (residual, trial) in enumerate(tried[:polish]):
            if residual <= EXACT:
                candidate = Found(trial, fitted(target, trial)[0], residual, 0.0, [])
            else:
                result, _, _ = chains_from(target, n, p, trial, seed=seed, seconds=math.inf, chains=polish_chains,
                                           settings=chain_settings,
                                           first_chain=(round_ * polish + rank) * polish_chains)
                run += polish_chains
                candidate = Found(result.basis, result.coefficients, result.cost, 0.0, [])
            best = candidate if best is None or candidate.cost < best.cost else best
            if best.cost <= EXACT or time.process_time() - started > seconds:
                break
        if best.cost <= EXACT or time.process_time() - started > seconds:
            break
    spent = time.process_time() - started
    line = f"polished {min(polish, len(tried))} bases, {run} chains: best {best.cost:.3e}, {spent:.1f} CPU s"
    return best._replace(cpu_seconds=spent), line


def exchange_step(target, n, p, basis, *, pairs=None, polish=4, polish_chains=2, rounds=1, seed=2026,
                  settings=None, limit=10.0, threads=1, seconds=math.inf):
    """A decomposition of len(basis) - 1 states near the given one: the bases
    of :func:`exchange_bases`, :func:`polished`. ``seconds`` bounds the CPU
    time of the two together (the polishing gets what the searches left,
    and always its first chains). The basis need not be an exact
    decomposition.
    Returns the best :class:`Found`."""
    started = time.process_time()
    tried, searched = exchange_bases(target, n, p, basis, pairs=pairs, limit=limit, threads=threads, seed=seed,
                                     seconds=seconds)
    best, line = polished(target, n, p, tried, polish=polish, polish_chains=polish_chains, rounds=rounds, seed=seed,
                          settings=settings, seconds=seconds - (time.process_time() - started))
    return Found(best.basis, best.coefficients, best.cost, time.process_time() - started, [searched, line])


def reduce_decomposition(target, n, p, basis, k, *, seconds=math.inf, log=print, **exchange):
    """Exchange steps from ``basis`` down to k states, each from the exact
    decomposition the one before reached, a step polishing its bases round
    after round (``rounds``, default as many as ``seconds`` allow) until one
    is exact; stops at a step that stays inexact or when ``seconds`` of CPU
    time are spent. Returns (the last exact :class:`Found` or None, the best
    :class:`Found` of the step past it, or None). ``exchange`` goes to
    :func:`exchange_step`."""
    coefficients, cost = fitted(target, basis)
    exact = Found(list(basis), coefficients, cost, 0.0, []) if cost <= EXACT else None
    spent, current, steps = 0.0, list(basis), []
    exchange.setdefault("rounds", 10**9)
    while len(current) > k and spent < seconds:
        step = exchange_step(target, n, p, current, seconds=seconds - spent, **exchange)
        spent += step.cpu_seconds
        for line in step.steps:
            log(f"  {line}")
        steps += step.steps
        if step.cost > EXACT:
            return exact, step._replace(cpu_seconds=spent, steps=steps)
        current = step.basis
        exact = step._replace(cpu_seconds=spent, steps=steps)
    return exact, None


def product_decomposition(first, second):
    """The tensor product of two decompositions, each (basis, coefficients):
    the states s_a (x) t_b with coefficients c_a d_b, the first's qudits first."""
    basis = [np.kron(a, b) for a in first[0] for b in second[0]]
    coefficients = np.array([c * d for c in first[1] for d in second[1]])
    return basis, coefficients


def cyclic_shift(state, n, p, by=1):
    """The state with its qudits shifted cyclically: qudit q to q + by (mod n)."""
    return np.moveaxis(np.asarray(state).reshape((p,) * n), list(range(n)), [(q + by) % n for q in range(n)]).reshape(-1)


def cyclic_orbit(state, n, p):
    """The images of a state under the n cyclic shifts, as (distinct states, weights):
    the sum of the n images is the sum of the states times their weights (the
    phases of the images that coincide up to a phase, added)."""
    orbit, weights = [], []
    for by in range(n):
        image = cyclic_shift(state, n, p, by)
        overlaps = [np.vdot(kept, image) for kept in orbit]
        match = next((m for m, overlap in enumerate(overlaps) if abs(abs(overlap) - 1.0) < 1e-9), None)
        if match is None:
            orbit.append(image)
            weights.append(1.0 + 0j)
        else:
            weights[match] += overlaps[match]
    return orbit, np.array(weights)


def cyclic_orbit_fit(target, representatives, n, p):
    """The fit of the target by sums closed under the cyclic shift of the
    qudits: one coefficient per orbit of the given states, each orbit's sum
    being that of the n images of its representative. Returns (the orbits'
    states, their coefficients, the residual norm); a target fixed by the
    shift (a tensor power) loses nothing by the constraint when its best
    decomposition is itself closed under the shift."""
    orbits = [cyclic_orbit(state, n, p) for state in representatives]
    sums = [np.tensordot(weights, np.array(orbit), axes=1) for orbit, weights in orbits]
    scales, residual = fitted(target, sums)
    basis = [state for orbit, _ in orbits for state in orbit]
    coefficients = np.concatenate([scale * weights for scale, (_, weights) in zip(scales, orbits)])
    return basis, coefficients, residual


def orbit_pursuit(target, n, p, k, *, beam=4, candidates=4, limit=10.0, threads=1, seed=2026, seconds=math.inf):
    """A sum closed under the cyclic shift of the qudits, of at most k states,
    built one orbit at a time: for each of the ``beam`` best partial sums,
    the ``candidates`` states of large overlap with the target's part outside
    their span (the exact search's closest, then short chains at k = 1 of
    other seeds) each add their orbit, the coefficients are fitted per orbit
    (:func:`cyclic_orbit_fit`), and the best sums of at most k states go on.
    Ends when no orbit fits in k, or after ``seconds`` of CPU time. Returns
    the best :class:`Found` of at most k states.

    >>> from velmar_core import states
    >>> t = states.tensor_power(states.T, 3)
    >>> found = orbit_pursuit(t.amplitudes, 3, 2, 4)
    >>> len(found.basis) <= 4, found.cost < 1e-9
    (True, True)
    """
    started = time.process_time()
    partials = [([], np.linalg.norm(target), 0)]  # (representatives, residual, states)
    best = Found([], np.zeros(0, complex), float(np.linalg.norm(target)), 0.0, [])
    steps = []
    while partials and best.cost > EXACT and time.process_time() - started < seconds:
        grown = []
        for representatives, _, _ in partials:
            basis, coefficients, _ = cyclic_orbit_fit(target, representatives, n, p) if representatives else \
                ([], np.zeros(0, complex), None)
            outside = target - (np.tensordot(coefficients, np.array(basis), axes=1) if basis else 0)
            offered = []
            for m in range(candidates):
                state = (closest_state(outside, n, p, limit=limit, threads=threads, seed=seed) if m == 0 else
                         closest_state(outside, n, p, limit=0.0, seed=seed + m))
                if all(abs(abs(np.vdot(state, kept)) - 1.0) > 1e-9 for kept in offered):
                    offered.append(state)
            for state in offered:
                trial = representatives + [state]
                states_, coefficients_, residual = cyclic_orbit_fit(target, trial, n, p)
                if len(states_) <= k:
                    grown.append((residual, len(grown), trial, states_, coefficients_))
        grown.sort(key=lambda entry: entry[:2])
        # Sets alike (the same residual and size) are images of one another: keep one.
        kept, seen = [], set()
        for entry in grown:
            key = (round(entry[0], 9), len(entry[3]))
            if key not in seen:
                seen.add(key)
                kept.append(entry)
        partials = [(trial, residual, len(states_)) for residual, _, trial, states_, _ in kept[:beam]]
        if kept and kept[0][0] < best.cost:
            residual, _, _, states_, coefficients_ = kept[0]
            best = Found(states_, coefficients_, residual, 0.0, [])
        if kept:
            steps.append(f"orbits {len(kept[0][2])}: best {kept[0][0]:.3e} with {len(kept[0][3])} states")
    return best._replace(cpu_seconds=time.process_time() - started, steps=steps)


def _fixed_state(n, p, rng):
    """A stabilizer state fixed by the cyclic shift, after the same random
    one-qudit gates on every qudit: a circulant graph state (each distance
    d of the ring in a random half of them, with a random weight:
    w^(c x_q x_(q+d)) for every q; none gives |+...+>), or the GHZ-like sum
    of the |j...j>."""
    if rng.random() < 0.2:
        state = np.zeros(p**n, dtype=complex)
        state[[j * sum(p**q for q in range(n)) for j in range(p)]] = 1 / np.sqrt(p)
    else:
        x = np.array(list(itertools.product(range(p), repeat=n)))
        exponent = np.zeros(len(x), dtype=int)
        for d in range(1, n // 2 + 1):
            if rng.random() < 0.5:
                c = rng.integers(1, p)
                pairs = range(n // 2) if 2 * d == n else range(n)  # distance n/2: each pair once
                exponent += c * sum(x[:, q] * x[:, (q + d) % n] for q in pairs)
        state = np.exp(2j * np.pi * (exponent % p) / p) / np.sqrt(p**n)
    return _transversal(state, n, p, rng, moves=4)


def _transversal(state, n, p, rng, moves=1):
    """The state after ``moves`` random one-qudit gates, each on every qudit."""
    fourier, phase = clifford_gates(p)
    state = np.asarray(state).reshape((p,) * n)
    for _ in range(moves):
        gate = fourier if rng.integers(2) == 0 else phase
        for q in range(n):
            state = np.moveaxis(np.tensordot(gate, state, axes=([1], [q])), 0, q)
    return state.reshape(-1)


def orbit_chains(target, n, p, k, *, orbits=None, seconds=60.0, seed=2026, temperatures=60, steps=200,
                 start=0.05, cooling=0.9):
    """Annealing over sums closed under the cyclic shift of the qudits: the
    k states are the orbits of ``orbits`` representatives of n images each
    (default k // n) and the other k - orbits n states fixed by the shift
    (see :func:`_fixed_state`), fitted by least squares. A step moves
    one representative by a random Fourier, phase or sum gate (rejected if
    its orbit shrinks) or one fixed state by the same one-qudit gate on
    every qudit or a new fixed state, and is kept by the Metropolis rule on
    the residual at a temperature from ``start``, ``cooling`` times lower
    after every ``steps`` steps, ``temperatures`` times. Chains of the seeds
    ``seed + i * 1000003`` run until one is exact or ``seconds`` of CPU time
    are spent (at least one). Returns the best :class:`Found`.

    >>> from velmar_core import states
    >>> t = states.tensor_power(states.T, 3)
    >>> found = orbit_chains(t.amplitudes, 3, 2, 4, orbits=0, seconds=10.0)
    >>> len(found.basis), found.cost < 1e-9
    (4, True)
    """
    started = time.process_time()
    orbits = k // n if orbits is None else orbits
    fixed = k - orbits * n
    best, chain = None, 0
    while best is None or (best.cost > EXACT and time.process_time() - started < seconds):
        rng = np.random.default_rng((seed + chain * STRIDE) % 2**64)
        representatives = []
        while len(representatives) < orbits:
            state = random_stabilizer_state(n, p, rng)
            if len(cyclic_orbit(state, n, p)[0]) == n:
                representatives.append(state)
        fixed_states = [_fixed_state(n, p, rng) for _ in range(fixed)]

        def basis_of(representatives, fixed_states):
            return [image for state in representatives for image in cyclic_orbit(state, n, p)[0]] + fixed_states

        cost = fitted(target, basis_of(representatives, fixed_states))[1]
        chain_best = (cost, list(representatives), list(fixed_states))
        temperature = start
        for _ in range(temperatures):
            for _ in range(steps):
                moved_representatives, moved_fixed = list(representatives), list(fixed_states)
                m = rng.integers(orbits + fixed)
                if m < orbits:
                    moved = random_gate(representatives[m].reshape((p,) * n), n, p, rng).reshape(-1)
                    if len(cyclic_orbit(moved, n, p)[0]) < n:
                        continue
                    moved_representatives[m] = moved
                else:
                    m -= orbits
                    moved_fixed[m] = (_fixed_state(n, p, rng) if rng.random() < 0.1 else
                                      _transversal(fixed_states[m], n, p, rng))
                trial = fitted(target, basis_of(moved_representatives, moved_fixed))[1]
                if trial <= cost or rng.random() < math.exp((cost - trial) / temperature):
                    cost, representatives, fixed_states = trial, moved_representatives, moved_fixed
                    if cost < chain_best[0]:
                        chain_best = (cost, list(representatives), list(fixed_states))
                if cost <= EXACT:
                    break
            if cost <= EXACT:
                break
            temperature *= cooling
        basis = basis_of(chain_best[1], chain_best[2])
        coefficients, residual = fitted(target, basis)
        if best is None or residual < best.cost:
            best = Found(basis, coefficients, residual, 0.0, [])
        chain += 1
    step = (f"orbit chains: {orbits} orbits of {n} and {fixed} fixed states, {chain} chains, best {best.cost:.3e}, "
            f"{time.process_time() - started:.1f} CPU s")
    return best._replace(cpu_seconds=time.process_time() - started, steps=[step])
