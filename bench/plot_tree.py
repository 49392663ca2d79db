"""Draws the phase tree's thread-seconds against n, log scale, for docs/benchmarks.md.

    python bench/bench_tree.py --threads 4 --against DIR --record tree.jsonl qubits7 t7 real7 qubits8 t8 real8
    python bench/bench_tree.py --threads 4 --against DIR --record tree.jsonl --overall qubits7 t7 real7 qubits8 t8 real8
    python bench/plot_tree.py tree.jsonl docs/tree_times.svg

Each row of the record (as bench_tree.py --record appends them) gives this
build's and the baseline's best time of a case; the figure draws both, per
kind of target (random, |T>^n, random real) and per_k setting, beside the
published branch and bound's times on 4 threads (arXiv 2406.16673, as measured
beside ours on an idle machine; a range is drawn as its middle, a
time it did not reach as an arrow up from it).
"""

import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

KINDS = {"qubits": "random", "t": "|T>^n", "real": "random real"}
# The peer's wall seconds on 4 threads: (n, low, high), high None for "more than low".
PEER = {
    "random": [(7, 0.26, 0.26), (8, 19.0, 19.0), (9, 900.0, None)],
    "|T>^n": [(7, 0.18, 0.21), (8, 4.4, 4.8)],
    "random real": [(8, 0.16, 0.20)],
}
COLOURS = {"random": "tab:blue", "|T>^n": "tab:orange", "random real": "tab:green"}


def kind_of(case: str) -> str:
    return KINDS[case.rstrip("0123456789")]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("record")
    parser.add_argument("figure")
    args = parser.parse_args()
    rows = [json.loads(line) for line in open(args.record) if line.strip()]
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for kind, colour in COLOURS.items():
        for per_k, style in [(True, "-"), (False, ":")]:
            mine = sorted((r["n"], r["ours"] * r["threads"], r["baseline"] * r["threads"]) for r in rows
                          if kind_of(r["case"]) == kind and r["per_k"] == per_k)
            if not mine:
                continue
            n = [m[0] for m in mine]
            label = f"{kind}{'' if per_k else ', per_k=False'}"
            ax.plot(n, [m[1] for m in mine], style, marker="o", color=colour, label=f"ours, {label}")
            ax.plot(n, [m[2] for m in mine], style, marker="x", color=colour, alpha=0.4,
                    label=f"baseline, {label}")
        for n, low, high in PEER[kind]:
            mid = 4 * (low if high is None else (low + high) / 2)
            ax.scatter([n], [mid], marker="s", s=50, facecolors="none", edgecolors=colour)
            if high is None:
                ax.annotate("", xy=(n, mid * 3), xytext=(n, mid), arrowprops={"arrowstyle": "->", "color": colour})
    ax.scatter([], [], marker="s", facecolors="none", edgecolors="k", label="published branch and bound")
    ax.set_yscale("log")
    ax.set_xlabel("qubits n")
    ax.set_ylabel("thread-seconds (wall x 4 threads)")
    ax.set_xticks(sorted({r["n"] for r in rows} | {n for points in PEER.values() for n, _, _ in points}))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    fig.savefig(args.figure)


if __name__ == "__main__":
    main()
