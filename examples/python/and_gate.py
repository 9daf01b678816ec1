"""A p-bit AND gate: sampled states against the exact Boltzmann distribution.

Three spins A, B, C with J = [[0, -1, 2], [-1, 0, 2], [2, 2, 0]] and
h = [1, 1, -2]: the four states with C = A AND B (reading +1 as true) have
energy -3, every other state 1 or more, so at beta = 1 the circuit spends
most of its time on the truth table. Draws states from one chain and plots
the histogram of the 8 states beside the exact probabilities, with the
certificate's total variation and its sampling-noise floor in the title.

    python3 and_gate.py                      # 10^5 draws at beta 1, and_gate.png
    python3 and_gate.py --draws 1000000 --beta 2

Writes and_gate.png to the current folder.
"""
# needs: matplotlib
import argparse
import itertools
import os
import sys

import numpy as np

import quorvel as qv

J = [[0, -1, 2], [-1, 0, 2], [2, 2, 0]]
H = [1, 1, -2]


def circuit():
    """The AND gate as an Ising problem."""
    return qv.Ising(h=H, J=J)


def gate_data(draws=100_000, beta=1.0, seed=7, burn_in=100):
    """Returns a dict: states (8, 3) int8 in binary order with spin A
    slowest, labels ("ABC" with 0 for -1 and 1 for +1), energy (of each
    state), exact (Boltzmann probabilities at beta), frequency (share of
    the draws in each state), tv and floor (the certificate's), draws,
    beta."""
    problem = circuit()
    states = np.array(list(itertools.product((-1, 1), repeat=3)), dtype=np.int8)
    energy = problem.energy(states)
    w = np.exp(-beta * (energy - energy.min()))
    with problem.sim(beta=beta, seed=seed) as sim:
        samples = sim.collect(draws, burn_in=burn_in)
    index = ((samples.states.astype(np.int64) + 1) // 2) @ np.array([4, 2, 1])
    frequency = np.bincount(index, minlength=8) / len(samples)
    cert = samples.certificate
    labels = ["".join("1" if v > 0 else "0" for v in s) for s in states]
    return {"states": states, "labels": labels, "energy": energy, "exact": w / w.sum(),
            "frequency": frequency, "tv": cert.tv, "floor": cert.floor, "draws": len(samples),
            "beta": beta}


def plot(data, path, dpi=100):
    """Writes the histogram against the exact probabilities to path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = np.arange(8)
    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=dpi)
    ax.bar(x - 0.2, data["frequency"], width=0.4, label=f"{data['draws']} draws")
    ax.bar(x + 0.2, data["exact"], width=0.4, label="exact Boltzmann")
    ax.set_xticks(x, data["labels"])
    ax.set_xlabel("state ABC (1 = +1)")
    ax.set_ylabel("probability")
    # log scale: the excited states are 1/60 of the truth table's
    ax.set_yscale("log")
    ax.set_ylim(1e-7, 5)
    ax.legend(loc="upper center", ncol=2, fontsize=8)
    ax.set_title(f"p-bit AND gate at β = {data['beta']:g}: "
                 f"TV = {data['tv']:.4f}, noise floor {data['floor']:.4f}")
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--draws", type=int, default=100_000)
    ap.add_argument("--beta", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--burn-in", type=int, default=100)
    ap.add_argument("--dpi", type=int, default=100)
    ap.add_argument("--out", default="and_gate.png", help="file written (in the current folder)")
    a = ap.parse_args(argv)
    plot(gate_data(a.draws, a.beta, a.seed, a.burn_in), a.out, dpi=a.dpi)
    print(f"wrote {os.path.abspath(a.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
