"""What the example scripts share: the annealing options.

The scripts import it from their own folder, which Python puts first on the
module path when it runs a script.
"""

import argparse


def annealing_parser(description: str, cooling_rate: float) -> argparse.ArgumentParser:
    """Options of an annealing run on |T>^n: --qubits, --k, --steps-per-temperature,
    --cooling-rate and --seed; scripts add their own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--qubits", type=int, default=3)
    parser.add_argument("--k", type=int, default=4)
    parser.add_argument("--steps-per-temperature", type=int, default=200)
    parser.add_argument("--cooling-rate", type=float, default=cooling_rate)
    parser.add_argument("--seed", type=int, default=7)
    return parser
