"""Constrained models from Python: colour the Petersen graph with three
colours, then pack a knapsack, each stated with literals and rows."""
import quorvel as qv

# ---- three-colouring the Petersen graph (10 vertices, 15 edges) ----------
outer = [(i, (i + 1) % 5) for i in range(5)]
spokes = [(i, i + 5) for i in range(5)]
inner = [(5 + i, 5 + (i + 2) % 5) for i in range(5)]
edges = outer + spokes + inner

with qv.Model() as m:
    colour = [m.categorical(3, name=f"v{i}") for i in range(10)]
    for a, b in edges:
        m.not_equal(colour[a], colour[b])
    m.fix(colour[0], 0)                      # break the symmetry of colour names
    spins = m.compile()
    answer = m.solve_by("branch")
    got = [answer[c] for c in colour]
    clashes = sum(got[a] == got[b] for a, b in edges)
    print(f"Petersen graph: {spins} spins, colours {got}")
    print(f"  feasible {answer.feasible}, proved {answer.proved}, edges with one colour: {clashes}")

# ---- a knapsack as one linear row ----------------------------------------
values = [10, 13, 7, 8, 12, 4, 9, 6]
weights = [5, 7, 4, 3, 6, 2, 5, 4]
capacity = 17

with qv.Model() as m:
    take = [m.binary(name=f"item{i}") for i in range(len(values))]
    m.add(sum(w * x for w, x in zip(weights, take)) <= capacity)
    m.maximize(sum(v * x for v, x in zip(values, take)))
    m.compile()
    # the default ladder is in absolute beta; the row's slack couplings are
    # large, so start below 1 / the largest coupling
    print(f"knapsack: largest |coupling| {m.max_coupling:g}")
    annealed = m.solve(8, beta_min=0.5 / m.max_coupling, beta_max=1.0)
    proved = m.solve_by("branch")
    for label, a in (("anneal", annealed), ("branch", proved)):
        chosen = [i for i, x in enumerate(take) if a[x] == 1]
        weight = sum(weights[i] for i in chosen)
        print(f"  {label}: items {chosen}, value {a.objective:g}, weight {weight} <= {capacity}, "
              f"proved {a.proved}")
