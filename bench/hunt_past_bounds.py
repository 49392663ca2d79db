"""Rank hunts at and below the known bounds, each within a fixed CPU budget;
what is found is certified in exact arithmetic and saved.

    python bench/hunt_past_bounds.py [NAME ...] [--minutes M] [--seed SEED] [--results FOLDER] [--first-chain I]
                                     [--pursuit BEAM,CANDIDATES] [--threads T] [--verbose]
                                     [--hybrid METHOD] [--orbits A] ...

NAME is one of the hunts below (all by default):
  n3-k4, t32-k3, t6-k7, t7-k12
           the known ranks chi(|N>^3) <= 4, chi(|T3>^2) <= 3, chi(|T>^6) <= 7
           and chi(|T>^7) <= 12;
  t7-k11   |T>^7 at k = 11: chains 26 and 141 of seed 2026 (fit="update",
           cooling_rate=0.97), known to be exact, are run again and certified;
  n3-k3    |N>^3 (Norrell state) at k = 3, below the known 4;
  s3-k3    (strange state)^3 at k = 3;
  t33-k4   |T3>^3 (qutrit T state) at k = 4;
  t7-k10   |T>^7 at k = 10, below the 11 found;
  t8-k13   |T>^8 at k = 13, below the 14 of products of known decompositions;
  s4-k3    (strange state)^4 at k = 3;
  n4-k7    |N>^4 at k = 7, below the product chi(|N>^3) chi(|N>) <= 4 * 2;
  n4-k6    |N>^4 at k = 6, below the 7 found;
  t6-k6    |T>^6 at k = 6, below the known 7;
  t7-k9    |T>^7 at k = 9, below the 10 found;
  ccz2-k3  |CCZ>^2 at k = 3, below the product chi(|CCZ>)^2 = 4;
  t33-k5, t33-k6, t33-k7, t33-k8
           |T3>^3 at k = 5 to 8, below the product chi(|T3>^2) chi(|T3>) = 9;
  t9-k19   |T>^9 at k = 19, below the product chi(|T>^7) chi(|T>^2) <= 10 * 2.

A hunt runs chains 0, 1, 2, ... one after another, chain i with the seed
``seed + i * 1000003`` and ``num_chains=1``, which is what
``velmar_core.find_decomposition`` runs as its chain i, with the settings that
function takes by default, until one reaches a cost of 1e-9 or the budget
(``--minutes`` of this process's CPU time, default 5) is spent. A chain that
succeeds is certified with ``certify_decomposition`` (its states by their
exact descriptions) and saved with ``save_decomposition`` into ``--results``
(default ``results/``) as ``decomposition-n{n}-p{p}-k{k}-seed{seed}-chain{chain}.json``,
with the certificate's verdict and field in the metadata. ``--first-chain``
continues a hunt from the chain where an earlier budget ended.

``--pursuit BEAM,CANDIDATES`` runs ``pursue_decomposition`` once instead,
with that beam width and number of candidates (no budget: its cost is fixed
by them), and certifies and saves what it finds as
``decomposition-n{n}-p{p}-k{k}-pursuit-beam{BEAM}-candidates{CANDIDATES}.json``.
Its searches run on ``--threads`` threads (default 0: every hardware thread);
``--verbose`` prints the pursuit's line per level.

``--hybrid pursuit-chains`` runs the pursuit (``--pursuit``, default 5,64)
to k - 1 states (``--head`` to choose), then chains at k from its basis (a
random stabilizer state added for the missing one) for the rest of the
``--minutes``; with ``--polishing`` the chains are the exchange's polishing
ones, which start at a low temperature and keep the pursuit's states. ``--hybrid exchange`` starts from an exact decomposition of
more states and runs exchange steps down to k (bench/hybrids.py), within
``--minutes``: ``--start record`` (default) takes the saved decomposition of
the target with the fewest states above k in ``--results``, ``--start 7,1``
the tensor product of decompositions of |state>^7 and |state>^1 (each the
saved one with the fewest states, or the pursuit's below four qudits);
``--pairs`` pairs are tried per step (default all), and the ``--polish``
best of their bases polished by two short chains each, round after round
until one is exact or the budget is spent. What is found is saved as
``decomposition-n{n}-p{p}-k{k}-{HYBRID}-seed{seed}.json``, with the steps
taken in the metadata. ``--hybrid orbits`` builds a sum closed under the
cyclic shift of the qudits, one orbit of stabilizer states at a time, with
a beam and candidates per step given by ``--pursuit BEAM,CANDIDATES``;
``--hybrid orbit-chains`` anneals such sums, ``--orbits`` orbits of n
states (default k // n) and states fixed by the shift for the rest, chain
after chain within ``--minutes``.
"""

import argparse
import glob
import os
import time

import hybrids
import velmar_core
from velmar_core import states

STRIDE = 1000003

# (state, power, k, settings, chains: None to hunt, or the chains to run again)
ATTEMPTS = {
    "n3-k4": (states.NORRELL, 3, 4, None, None),
    "t32-k3": (states.QUTRIT_T, 2, 3, None, None),
    "t6-k7": (states.T, 6, 7, None, None),
    "t7-k12": (states.T, 7, 12, None, None),
    "t7-k11": (states.T, 7, 11, dict(fit="update", cooling_rate=0.97), [26, 141]),
    "n3-k3": (states.NORRELL, 3, 3, None, None),
    "s3-k3": (states.STRANGE, 3, 3, None, None),
    "t33-k4": (states.QUTRIT_T, 3, 4, None, None),
    "t7-k10": (states.T, 7, 10, None, None),
    "t8-k13": (states.T, 8, 13, None, None),
    "s4-k3": (states.STRANGE, 4, 3, None, None),
    "n4-k7": (states.NORRELL, 4, 7, None, None),
    "n4-k6": (states.NORRELL, 4, 6, None, None),
    "t6-k6": (states.T, 6, 6, None, None),
    "t7-k9": (states.T, 7, 9, None, None),
    "ccz2-k3": (states.CCZ, 2, 3, None, None),
    "t33-k5": (states.QUTRIT_T, 3, 5, None, None),
    "t33-k6": (states.QUTRIT_T, 3, 6, None, None),
    "t33-k7": (states.QUTRIT_T, 3, 7, None, None),
    "t33-k8": (states.QUTRIT_T, 3, 8, None, None),
    "t9-k19": (states.T, 9, 19, None, None),
}


def certified_and_saved(power, k, result, name, folder, **metadata):
    descriptions = [velmar_core.stabilizer_description(state, power.n, power.p) for state in result.basis]
    started = time.process_time()
    certificate = velmar_core.certify_decomposition(power, descriptions, power.n, power.p)
    seconds = time.process_time() - started
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"decomposition-n{power.n}-p{power.p}-k{k}-{name}.json")
    if certificate.certified:
        velmar_core.save_decomposition(
            path, power.amplitudes, result.basis, result.coefficients, power.n, power.p, state=power.name,
            cost=result.cost, certified=True, field=certificate.field, **metadata,
        )
    return certificate, seconds, path


def report(found_at, result, spent, certificate, seconds, path):
    print(f"  {found_at}: cost {result.cost:.1e} after {spent:.1f} CPU s; certified "
          f"{certificate.certified} in Q(zeta_{certificate.field}) ({seconds:.1f} s)"
          + (f", saved as {path}" if certificate.certified else ""), flush=True)


def pursuit(name, beam_width, candidates, folder, threads=0, verbose=False):
    state, m, k, _, _ = ATTEMPTS[name]
    power = states.tensor_power(state, m)
    print(f"{name}: {power.name} at k = {k}, pursuit with beam {beam_width}, {candidates} candidates", flush=True)
    started, wall = time.process_time(), time.monotonic()
    result = velmar_core.pursue_decomposition(
        power.amplitudes, power.n, power.p, k, beam_width=beam_width, candidates=candidates, threads=threads,
        verbose=verbose,
    )
    spent = time.process_time() - started
    if result.cost <= 1e-9:
        certificate, seconds, path = certified_and_saved(
            power, k, result, f"pursuit-beam{beam_width}-candidates{candidates}", folder,
            beam_width=beam_width, candidates=candidates,
        )
        report("pursuit", result, spent, certificate, seconds, path)
    else:
        print(f"  none found: {result.searches} searches, {spent:.1f} CPU s, best cost {result.cost:.3e}", flush=True)
    print(f"  {time.monotonic() - wall:.1f} s of wall time; search threads: {threads or os.cpu_count()}", flush=True)


def attempt(name, seed, minutes, folder, first_chain=0):
    state, m, k, settings, chains = ATTEMPTS[name]
    power = states.tensor_power(state, m)
    settings = velmar_core.hunt_defaults(power.p) if settings is None else settings
    budget = minutes * 60.0
    spent, best, chain, found = 0.0, float("inf"), first_chain, 0
    wanted = iter(chains) if chains is not None else None
    print(f"{name}: {power.name} at k = {k}, settings {settings}", flush=True)
    while spent < budget:
        chain = next(wanted, None) if wanted is not None else chain
        if chain is None:
            break
        started = time.process_time()
        result = velmar_core.run_sa_pauli_expansion(
            power.amplitudes, power.n, power.p, k, [], seed=(seed + chain * STRIDE) % 2**64, num_chains=1,
            verbose=False, **settings,
        )
        spent += time.process_time() - started
        best = min(best, result.cost)
        if result.cost <= 1e-9:
            found += 1
            certificate, seconds, path = certified_and_saved(
                power, k, result, f"seed{seed}-chain{chain}", folder, seed=seed, chain=chain,
                chain_seed=(seed + chain * STRIDE) % 2**64, settings=settings,
            )
            report(f"chain {chain}", result, spent, certificate, seconds, path)
            if wanted is None:
                return
        if wanted is None:
            chain += 1
    if not found:
        run = f"chains {first_chain}..{chain - 1}" if wanted is None else f"{len(chains)} chains"
        print(f"  no exact chain in {run}, {spent:.1f} CPU s, "
              f"best cost {best:.3e}", flush=True)


def saved_decomposition(state, m, folder, above=0):
    """(basis, coefficients) of |state>^m with the fewest states above ``above``: the saved
    one in the folder, or for fewer than four qudits the pursuit's (it stops at the first exact level)."""
    power = states.tensor_power(state, m)
    saved = [velmar_core.load_decomposition(path) for path in glob.glob(os.path.join(folder, "*.json"))]
    saved = [s for s in saved if s.metadata["state"] == power.name and len(s.basis) > above]
    if saved:
        best = min(saved, key=lambda s: len(s.basis))
        return best.basis, best.coefficients
    if power.n >= 4:
        raise SystemExit(f"no saved decomposition of {power.name} in {folder}")
    found = velmar_core.pursue_decomposition(power.amplitudes, power.n, power.p, power.p**power.n, verbose=False)
    return found.basis, found.coefficients


def hybrid(name, method, seed, minutes, folder, beam_width=5, candidates=64, head=None, start="record",
           pairs=None, polish=4, threads=1, polishing=False, orbits=None):
    state, m, k, _, _ = ATTEMPTS[name]
    power = states.tensor_power(state, m)
    target, n, p = power.amplitudes, power.n, power.p
    print(f"{name}: {power.name} at k = {k}, {method}", flush=True)
    wall = time.monotonic()
    if method == "orbit-chains":
        found = hybrids.orbit_chains(target, n, p, k, orbits=orbits, seconds=minutes * 60.0, seed=seed)
        settings = dict(orbits=orbits if orbits is not None else k // n)
    elif method == "orbits":
        found = hybrids.orbit_pursuit(target, n, p, k, beam=beam_width, candidates=candidates, seed=seed,
                                      seconds=minutes * 60.0, threads=threads)
        settings = dict(beam=beam_width, candidates=candidates)
    elif method == "pursuit-chains":
        chains = dict(velmar_core.hunt_defaults(p), **(hybrids.POLISH if polishing else {}))
        found = hybrids.pursuit_then_chains(target, n, p, k, beam_width=beam_width, candidates=candidates,
                                            head=head, seed=seed, seconds=minutes * 60.0, settings=chains,
                                            threads=threads)
        settings = dict(beam_width=beam_width, candidates=candidates, head=head or k - 1, chains=chains)
    else:
        if start == "record":
            basis, _ = saved_decomposition(state, m, folder, above=k)
        else:
            first, second = map(int, start.split(","))
            basis, _ = hybrids.product_decomposition(saved_decomposition(state, first, folder),
                                                     saved_decomposition(state, second, folder))
        print(f"  start: {len(basis)} states ({start}), residual {hybrids.fitted(target, basis)[1]:.1e}", flush=True)
        exact, past = hybrids.reduce_decomposition(
            target, n, p, basis, k, seconds=minutes * 60.0, pairs=pairs, polish=polish, seed=seed, threads=threads,
            log=lambda line: print(line, flush=True),
        )
        found = exact if exact is not None and len(exact.basis) == k else None
        if found is None:
            best = past if past is not None else exact
            print(f"  stopped: exact at {len(exact.basis) if exact else '-'} states; best at "
                  f"{len(best.basis)}: {best.cost:.3e}; {best.cpu_seconds:.1f} CPU s", flush=True)
        settings = dict(start=start, pairs=pairs, polish=polish, polish_chains=2, polish_schedule=hybrids.POLISH,
                        chains=velmar_core.hunt_defaults(p))
    if found is not None:
        for line in found.steps:
            print(f"  {line}", flush=True)
    if found is not None and found.cost <= hybrids.EXACT:
        certificate, seconds, path = certified_and_saved(
            power, k, found, f"{method}-seed{seed}", folder, seed=seed, method=method, settings=settings,
            steps=found.steps, cpu_seconds=round(found.cpu_seconds, 1),
        )
        report(method, found, found.cpu_seconds, certificate, seconds, path)
    elif found is not None:
        print(f"  none found: best cost {found.cost:.3e}, {found.cpu_seconds:.1f} CPU s", flush=True)
    print(f"  {time.monotonic() - wall:.1f} s of wall time", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("names", nargs="*", help="any of " + ", ".join(ATTEMPTS))
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--results", default="results")
    parser.add_argument("--first-chain", type=int, default=0, help="the chain a hunt starts from")
    parser.add_argument("--pursuit", default=None, help="BEAM,CANDIDATES: a beam pursuit instead of chains")
    parser.add_argument("--threads", type=int, default=0, help="the pursuit's threads (0: every hardware thread)")
    parser.add_argument("--verbose", action="store_true", help="the pursuit's line per level")
    parser.add_argument("--hybrid", choices=["pursuit-chains", "exchange", "orbits", "orbit-chains"], default=None)
    parser.add_argument("--orbits", type=int, default=None, help="orbit-chains: the orbits of n states (k // n)")
    parser.add_argument("--head", type=int, default=None, help="pursuit-chains: the pursuit's states (k - 1)")
    parser.add_argument("--start", default="record", help="exchange: 'record' or the powers of a product, 'A,B'")
    parser.add_argument("--pairs", type=int, default=None, help="exchange: the pairs tried per step (all)")
    parser.add_argument("--polish", type=int, default=4, help="exchange: the bases polished per step")
    parser.add_argument("--polishing", action="store_true",
                        help="pursuit-chains: the exchange's polishing chains instead of the hunt's")
    args = parser.parse_args()
    unknown = [name for name in args.names if name not in ATTEMPTS]
    if unknown:
        parser.error(f"no hunt named {unknown[0]}")
    for name in args.names or list(ATTEMPTS):
        if args.hybrid:
            beam_width, candidates = map(int, (args.pursuit or "5,64").split(","))
            hybrid(name, args.hybrid, args.seed, args.minutes, args.results, beam_width, candidates, args.head,
                   args.start, args.pairs, args.polish, args.threads or 1, args.polishing, args.orbits)
        elif args.pursuit:
            beam_width, candidates = map(int, args.pursuit.split(","))
            pursuit(name, beam_width, candidates, args.results, args.threads, args.verbose)
        else:
            attempt(name, args.seed, args.minutes, args.results, args.first_chain)


if __name__ == "__main__":
    main()
