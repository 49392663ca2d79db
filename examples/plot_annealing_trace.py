"""Plot an annealing search's trace: current cost, best cost and temperature against step.

Runs run_sa_pauli_expansion on |T>^n with enable_tracing="array", which gives
the trace as a NumPy structured array (34 + 4k bytes a step, where the list of
dicts of enable_tracing=True takes about 600), and, when matplotlib is
installed, saves the plot as a PNG (without a display, set MPLBACKEND=Agg).
The defaults below make at most 52 temperatures of 200 steps.

    python examples/plot_annealing_trace.py --qubits 3 --k 4 --output trace.png
"""

import numpy as np
from _shared import annealing_parser

import velmar_core
from velmar_core.states import T, tensor_power


def main() -> None:
    parser = annealing_parser(__doc__.splitlines()[0], cooling_rate=0.8)
    parser.add_argument("--output", default="annealing_trace.png", help="where to save the PNG")
    args = parser.parse_args()

    result = velmar_core.run_sa_pauli_expansion(
        tensor_power(T, args.qubits).amplitudes,
        args.qubits,
        2,
        args.k,
        [],
        num_iterations_at_temp=args.steps_per_temperature,
        cooling_rate=args.cooling_rate,
        seed=args.seed,
        enable_tracing="array",
        verbose=False,
    )
    trace = result.trace
    step, current, best = trace["iteration"], trace["current_cost"], trace["best_cost"]
    temperature = trace["temperature"]
    accepted = trace["accepted"].mean()
    print(f"|T>^{args.qubits}, k={args.k}: {len(trace)} steps, {accepted:.1%} accepted")
    print(f"first cost {current[0]:.6e}, final best cost {best[-1]:.6e}, result cost {result.cost:.6e}")
    print(f"temperature from {temperature[0]:.6e} down to {temperature[-1]:.6e}")

    try:
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    figure, cost_axis = plt.subplots(figsize=(8, 4.5))
    # A floor for the logarithmic axis: an exact fit has cost ~1e-16 or 0.
    floor = 1e-17
    cost_axis.semilogy(step, np.maximum(current, floor), lw=0.6, alpha=0.6, label="current cost")
    cost_axis.semilogy(step, np.maximum(best, floor), lw=1.5, label="best cost")
    cost_axis.set_xlabel("step")
    cost_axis.set_ylabel("residual norm")
    temperature_axis = cost_axis.twinx()
    temperature_axis.semilogy(step, temperature, color="tab:red", lw=1.0, ls="--", label="temperature")
    temperature_axis.set_ylabel("temperature")
    lines = cost_axis.get_lines() + temperature_axis.get_lines()
    cost_axis.legend(lines, [line.get_label() for line in lines], loc="lower left")
    cost_axis.set_title(f"Annealing |T>^{args.qubits} into k={args.k} stabilizer states (seed {args.seed})")
    figure.tight_layout()
    figure.savefig(args.output, dpi=120)
    print(f"saved the plot to {args.output}")


if __name__ == "__main__":
    main()
