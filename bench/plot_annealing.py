"""Draws microseconds per annealing step against p^n, log scale, for docs/benchmarks.md.

    python bench/bench_annealing.py --against DIR --record annealing.jsonl
    python bench/plot_annealing.py annealing.jsonl docs/annealing_steps.png

Each row of the record (as bench_annealing.py --record appends them) holds
one case's best step time for both fits, on this build and on the build
given with --against (the one before a change), and the NumPy chain's; the
figure draws, for qubits and for qutrits, each fit before (dashed) and after
(solid), the NumPy chain (dotted), and the step time the NumPy chain's
divided by 75 would allow (thin grey). A case recorded more than once is
drawn from its last row.
"""

import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

FAMILIES = {2: "qubits", 3: "qutrits"}
FITS = {"update": ("fit=\"update\"", "tab:blue"), "qr": ("default fit", "tab:orange")}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("record")
    parser.add_argument("figure")
    args = parser.parse_args()
    rows = {}
    with open(args.record) as lines:
        for line in lines:
            if line.strip():
                row = json.loads(line)
                rows[(row["n"], row["p"], row["k"])] = row
    figure, axes = plt.subplots(1, len(FAMILIES), figsize=(10, 4.2), sharey=True)
    for ax, (p, family) in zip(axes, FAMILIES.items()):
        cases = sorted((row for row in rows.values() if row["p"] == p), key=lambda row: row["amplitudes"])
        if not cases:
            continue
        x = [row["amplitudes"] for row in cases]
        for fit, (label, colour) in FITS.items():
            ax.plot(x, [row[f"{fit}_us"] for row in cases], "o-", color=colour, label=f"{label}, after")
            if all(f"before_{fit}_us" in row for row in cases):
                ax.plot(x, [row[f"before_{fit}_us"] for row in cases], "s--", color=colour, alpha=0.6,
                        label=f"{label}, before")
        ax.plot(x, [row["numpy_us"] for row in cases], "^:", color="tab:grey", label="NumPy chain (lstsq)")
        ax.plot(x, [row["numpy_us"] / 75 for row in cases], "-", color="tab:grey", linewidth=0.6,
                label="NumPy chain / 75")
        for row in cases:
            ax.annotate(f"k={row['k']}", (row["amplitudes"], row["update_us"]), textcoords="offset points",
                        xytext=(4, -11), fontsize=7)
        ax.set_xscale("log", base=p)
        ax.set_yscale("log")
        ax.set_xlabel(f"p^n (amplitudes), {family}")
        ax.set_title(f"{family}: one annealing step at T = 1")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("microseconds per step, one thread")
    axes[0].legend(fontsize=7, loc="center left")
    loads = [value for row in rows.values() for value in row["load"]]
    dates = sorted({row["date"][:10] for row in rows.values()})
    figure.suptitle(f"velmar_core annealing step, {', '.join(dates)}, load {min(loads):.0f}-{max(loads):.0f} "
                    "(15 cores); before/after in the same rounds", fontsize=9)
    figure.tight_layout()
    figure.savefig(args.figure, dpi=110)


if __name__ == "__main__":
    main()
