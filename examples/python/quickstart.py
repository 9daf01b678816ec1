"""The README's first example: a 3-p-bit AND gate given as J and h, 10^5
draws against the exact Boltzmann distribution."""
import itertools
import numpy as np
import quorvel as qv
J = [[0, -1, 2], [-1, 0, 2], [2, 2, 0]]   # symmetric: E = -1/2 s.J.s - h.s
h = [1, 1, -2]
gate = qv.Ising(h, J)
states = np.array(list(itertools.product([-1, 1], repeat=3)))
exact = np.exp(-gate.energy(states)); exact /= exact.sum()   # beta = 1
with gate.sim(beta=1.0, seed=7) as sim:
    draws = sim.collect(100_000)
seen = np.bincount((draws.states > 0) @ [4, 2, 1], minlength=8) / len(draws)
for s, p, q in zip(states, exact, seen):
    print(s, f"exact {p:.4f}  drawn {q:.4f}")
print("total variation", draws.certificate.tv, "floor", draws.certificate.floor)
