"""The square-lattice ferromagnet against its exact solution.

Samples |m| and the energy per spin of an L x L torus (J = 1, no field) over
a range of beta, with error bars from the Samples' effective sample sizes,
and draws them beside the exact infinite-lattice curves: the spontaneous
magnetisation (qv.onsager) and the energy per spin

    u(beta) = -coth(2 beta) [1 + (2/pi) (2 tanh^2(2 beta) - 1) K(k)],
    k = 2 sinh(2 beta) / cosh^2(2 beta),

K the complete elliptic integral of the first kind of modulus k. At the
critical beta = ln(1 + sqrt 2) / 2 the factor 2 tanh^2(2 beta) - 1 vanishes
while K diverges only logarithmically, so u is continuous there: -sqrt 2.

    python3 onsager.py                 # 64 x 64, beta 0.2..0.8, onsager.png
    python3 onsager.py --side 32 --betas 9 --draws 1000

Writes onsager.png to the current folder.
"""
# needs: matplotlib, scipy
import argparse
import math
import os
import sys

import numpy as np

import quorvel as qv

BETA_C = 0.5 * math.log(1.0 + math.sqrt(2.0))


def exact_energy_per_spin(beta):
    """Energy per spin of the infinite square-lattice ferromagnet (J = 1) at
    beta (scalar or array), from Onsager's closed form; -sqrt 2 at the
    critical point, -> 0 as beta -> 0 and -> -2 as beta -> infinity."""
    from scipy.special import ellipk

    b = np.abs(np.asarray(beta, dtype=np.float64))
    scalar = b.ndim == 0
    b = np.atleast_1d(b)
    out = np.zeros_like(b)
    pos = b > 0
    t = np.tanh(2.0 * b[pos])
    k = 2.0 * np.sinh(2.0 * b[pos]) / np.cosh(2.0 * b[pos]) ** 2
    # scipy's ellipk takes the parameter m = k^2; k <= 1 always, with
    # k = 1 only at the critical point, where the product is 0 (its limit).
    m = np.minimum(k * k, 1.0)
    factor = 2.0 * t * t - 1.0
    with np.errstate(invalid="ignore"):
        term = np.where(m < 1.0, factor * ellipk(m), 0.0)
    out[pos] = -(1.0 / t) * (1.0 + (2.0 / math.pi) * term)
    return float(out[0]) if scalar else out


def lattice_data(side=64, betas=None, burn_in=2000, draws=4000, thin=2, seed=1):
    """Samples the side x side torus at each beta (one Sim per beta, seeded
    seed + index, started ordered so that the cold end does not freeze into
    stripes) and returns a dict of arrays over beta:
    beta; abs_m, abs_m_err (mean |m| per draw, error std / sqrt(ess) with
    the magnetisation's effective sample size); energy, energy_err (the
    Samples' mean energy and its error, per spin); onsager_m (qv.onsager)
    and exact_energy (exact_energy_per_spin)."""
    if betas is None:
        betas = np.linspace(0.2, 0.8, 25)
    betas = np.asarray(betas, dtype=np.float64)
    n = side * side
    rows = {key: np.zeros(len(betas)) for key in ("abs_m", "abs_m_err", "energy", "energy_err")}
    for k, beta in enumerate(betas):
        with qv.Sim.square_lattice(side, beta=float(beta), seed=seed + k) as sim:
            sim.spins = np.ones(n, dtype=np.int8)
            draws_k = sim.collect(draws, burn_in=burn_in, thin=thin)
            m = np.abs(draws_k.states.mean(axis=1, dtype=np.float64))
            ess = max(draws_k.magnetization.ess, 1.0)
            rows["abs_m"][k] = m.mean()
            rows["abs_m_err"][k] = m.std(ddof=1) / math.sqrt(ess)
            rows["energy"][k] = draws_k.mean_energy.mean / n
            rows["energy_err"][k] = draws_k.mean_energy.stderr / n
    rows["beta"] = betas
    rows["onsager_m"] = np.array([qv.onsager(float(b)) for b in betas])
    rows["exact_energy"] = exact_energy_per_spin(betas)
    rows["side"] = side
    return rows


def plot(data, path, dpi=100, size=(8.0, 5.0)):
    """Writes the two panels (|m| and energy per spin against beta) to path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fine = np.linspace(data["beta"].min(), data["beta"].max(), 400)
    fig, (ax_m, ax_e) = plt.subplots(1, 2, figsize=size, dpi=dpi)
    ax_m.plot(fine, [qv.onsager(float(b)) for b in fine], "k-", lw=1, label="Onsager")
    ax_m.errorbar(data["beta"], data["abs_m"], yerr=data["abs_m_err"], fmt="o", ms=3, capsize=2,
                  label=f"{data['side']}×{data['side']} samples")
    ax_m.set_xlabel("β")
    ax_m.set_ylabel("|m|")
    ax_e.plot(fine, exact_energy_per_spin(fine), "k-", lw=1, label="exact")
    ax_e.errorbar(data["beta"], data["energy"], yerr=data["energy_err"], fmt="o", ms=3, capsize=2,
                  label=f"{data['side']}×{data['side']} samples")
    ax_e.set_xlabel("β")
    ax_e.set_ylabel("energy per spin")
    for ax in (ax_m, ax_e):
        ax.axvline(BETA_C, color="0.7", lw=0.8, ls="--")
        ax.legend(loc="best", fontsize=8)
    fig.suptitle("Square-lattice ferromagnet against the exact solution")
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--side", type=int, default=64, help="lattice side L (default 64)")
    ap.add_argument("--betas", type=int, default=25, help="number of beta values in 0.2..0.8")
    ap.add_argument("--beta-min", type=float, default=0.2)
    ap.add_argument("--beta-max", type=float, default=0.8)
    ap.add_argument("--burn-in", type=int, default=2000, help="sweeps before the draws")
    ap.add_argument("--draws", type=int, default=4000)
    ap.add_argument("--thin", type=int, default=2, help="sweeps between draws")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--dpi", type=int, default=100)
    ap.add_argument("--out", default="onsager.png", help="file written (in the current folder)")
    a = ap.parse_args(argv)
    data = lattice_data(a.side, np.linspace(a.beta_min, a.beta_max, a.betas), a.burn_in, a.draws,
                        a.thin, a.seed)
    plot(data, a.out, dpi=a.dpi)
    print(f"wrote {os.path.abspath(a.out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
