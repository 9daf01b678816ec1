"""Constrained models against brute force over every assignment of small models."""
import itertools
import math
import pickle

import pytest

import quorvel as qv
from quorvel import _check, capi

import truth

PENALTY = 40.0


def pending(m):
    return capi.qv_model_lits(m._ptr)


def library_error(m):
    return _check.text(capi.qv_model_error, m._ptr)


# ---- a four-variable model with every kind of constraint --------------------
# a: integer 0..2, b: categorical 3, c: binary, d: integer -1..1 (54 assignments)

DOMAINS = (range(0, 3), range(3), range(2), range(-1, 2))


def four_vars(m):
    return (m.integer(0, 2, name="a"), m.categorical(3, name="b"), m.binary(name="c"),
            m.integer(-1, 1, name="d"))


def objective_terms(a, b, c, d):
    """A minimised objective with single, pair and triple terms."""
    return (1.5 * (a == 2) - 2 * (b == 1) + (c == 1) - 1.25 * (d == 1) + 0.5 * (a == 0)
            - 1.5 * (a == 1) * (b == 1) + 2 * (b == 2) * (d == -1) - (a == 2) * (c == 1) * (d == 0))


def objective_truth(v):
    a, b, c, d = v
    return (1.5 * (a == 2) - 2 * (b == 1) + (c == 1) - 1.25 * (d == 1) + 0.5 * (a == 0)
            - 1.5 * (a == 1) * (b == 1) + 2 * (b == 2) * (d == -1) - (a == 2) * (c == 1) * (d == 0))


def count(v, lits):
    return sum(v[i] == val for i, val in lits)


def row_miss(v, terms, rel, rhs):
    left = sum(w * (v[i] == val) for i, val, w in terms)
    d = {"<=": left - rhs, ">=": rhs - left, "==": abs(left - rhs)}[rel]
    return d if d > 1e-9 else 0.0


def pairs_equal(vals):
    return sum(x == y for x, y in itertools.combinations(vals, 2))


def groups_excess(vals):
    return sum(n - 1 for n in (vals.count(x) for x in set(vals)) if n > 1)


def lits_of(V, spec):
    return [V[i] == val for i, val in spec]


# Each case: (id, add(m, V, price), reported amount(v), compiled charge(v, price)).
# The charge follows what each kind costs when broken and soft; the amount is
# what the answer reports (soft_cost = price x amount^2).
ROW1 = ((0, 2, 2.0), (1, 1, 1.0), (3, 1, -1.0))
ROW2 = ((0, 1, 1.0), (1, 1, 1.0), (2, 1, 1.0))
ROW3 = ((0, 2, 1.0), (1, 0, 1.5))  # an equality takes any coefficient
L4 = ((0, 1), (1, 1), (2, 1), (3, 1))
MIXED3 = ((0, 0), (1, 2), (3, -1))
MIXED5 = ((0, 1), (1, 1), (2, 1), (3, 1), (0, 2))

CASES = [
    ("row<=", lambda m, V, p: m.add(sum(w * (V[i] == x) for i, x, w in ROW1) <= 1, price=p),
     lambda v: row_miss(v, ROW1, "<=", 1), None),
    ("row>=", lambda m, V, p: m.add((V[0] == 1) + (V[1] == 1) + V[2] >= 2, price=p),
     lambda v: row_miss(v, ROW2, ">=", 2), None),
    ("row==", lambda m, V, p: m.add((V[0] == 2) + 1.5 * (V[1] == 0) == 1.5, price=p),
     lambda v: row_miss(v, ROW3, "==", 1.5), None),
    ("row-constant", lambda m, V, p: m.add((V[0] == 1) + 1 <= 1, price=p),
     lambda v: row_miss(v, ((0, 1, 1.0),), "<=", 0), None),
    ("exactly-four", lambda m, V, p: m.exactly(2, lits_of(V, L4), price=p),
     lambda v: abs(count(v, L4) - 2), None),
    ("exactly-mixed", lambda m, V, p: m.exactly(1, lits_of(V, MIXED3), price=p),
     lambda v: abs(count(v, MIXED3) - 1), None),
    ("at_most-four", lambda m, V, p: m.at_most(1, lits_of(V, L4[:3]), price=p),
     lambda v: max(count(v, L4[:3]) - 1, 0), None),
    ("at_most-five", lambda m, V, p: m.at_most(2, lits_of(V, MIXED5), price=p),
     lambda v: max(count(v, MIXED5) - 2, 0), None),
    ("at_least-four", lambda m, V, p: m.at_least(2, lits_of(V, L4[:2]), price=p),
     lambda v: max(2 - count(v, L4[:2]), 0), None),
    ("at_least-mixed", lambda m, V, p: m.at_least(2, lits_of(V, MIXED3), price=p),
     lambda v: max(2 - count(v, MIXED3), 0), None),
    ("exactly_one", lambda m, V, p: m.exactly_one(lits_of(V, MIXED3), price=p),
     lambda v: abs(count(v, MIXED3) - 1), None),
    ("at_most_one", lambda m, V, p: m.at_most_one(lits_of(V, L4), price=p),
     lambda v: max(count(v, L4) - 1, 0),
     lambda v, p: p * count(v, L4) * (count(v, L4) - 1)),
    ("all_different", lambda m, V, p: m.all_different([V[0], V[1], V[3]], price=p),
     lambda v: groups_excess([v[0], v[1], v[3]]),
     lambda v, p: 2 * p * pairs_equal([v[0], v[1], v[3]])),
    ("equal", lambda m, V, p: m.equal(V[0], V[3], price=p),
     lambda v: abs(v[0] - v[3]), lambda v, p: p * (v[0] != v[3])),
    ("not_equal", lambda m, V, p: m.not_equal(V[0], V[1], price=p),
     lambda v: float(v[0] == v[1]), lambda v, p: p * (v[0] == v[1])),
    ("fix", lambda m, V, p: m.fix(V[1], 2, price=p),
     lambda v: abs(v[1] - 2), lambda v, p: p * (v[1] != 2)),
    ("add-literal", lambda m, V, p: m.add(V[3] == 1, price=p),
     lambda v: abs(v[3] - 1), lambda v, p: p * (v[3] != 1)),
]


def charge(case, v, price):
    _, _, amount, special = case
    return special(v, price) if special is not None else price * amount(v) ** 2


def build(case, price):
    m = qv.Model()
    V = four_vars(m)
    case[1](m, V, price)
    assert pending(m) == 0
    m.minimize(objective_terms(*V))
    m.penalty = PENALTY
    m.compile()
    return m, V


ASSIGNMENTS = list(itertools.product(*DOMAINS))


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hard_constraint_against_brute_force(case):
    m, V = build(case, None)
    feasible = [v for v in ASSIGNMENTS if case[2](v) == 0]
    ans = m.solve_by("branch")
    assert ans.proved and ans.decoded
    got = tuple(ans[x] for x in V)
    assert feasible and ans.feasible and case[2](got) == 0
    assert ans.objective == pytest.approx(min(objective_truth(v) for v in feasible))
    assert ans.objective == pytest.approx(objective_truth(got))
    assert ans.violations == () and ans.soft_cost == 0.0


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_soft_constraint_pays_its_charge(case):
    price = 1.75
    m, V = build(case, price)
    best = min(objective_truth(v) + charge(case, v, price) for v in ASSIGNMENTS)
    ans = m.solve_by("branch")
    assert ans.proved and ans.feasible
    got = tuple(ans[x] for x in V)
    assert objective_truth(got) + charge(case, got, price) == pytest.approx(best)
    amount = case[2](got)
    assert ans.soft_cost == pytest.approx(price * amount ** 2)
    if amount:
        (vio,) = ans.violations
        assert vio.amount == pytest.approx(amount) and not vio.hard and vio.text
    else:
        assert ans.violations == ()


def test_soft_constraint_broken_when_the_objective_pays_more():
    # the objective rewards x = 0 by 1.5, the soft fix(x, 3) at price 1 costs 1
    m = qv.Model()
    x = m.integer(0, 3, name="x")
    m.fix(x, 3, price=1.0)
    m.minimize(-1.5 * (x == 0))
    m.compile()
    ans = m.solve_by("branch")
    assert ans[x] == 0 and ans.soft_cost == pytest.approx(9.0) and ans.proved


# ---- colouring, knapsack, products ---------------------------------------------

def colouring(cycle, colours, price=None):
    m = qv.Model()
    xs = [m.categorical(colours, name=f"n{i}") for i in range(cycle)]
    for i in range(cycle):
        m.not_equal(xs[i], xs[(i + 1) % cycle], price=price)
    return m, xs


@pytest.mark.parametrize("colours, price", [(3, None), (2, 1.0)])
def test_odd_cycle_colouring(colours, price):
    # two colours cannot colour an odd cycle: made soft, the best answer
    # breaks the fewest edges and pays price for each
    m, xs = colouring(5, colours, price)
    m.penalty = 10.0
    m.compile()
    least = min(sum(c[i] == c[(i + 1) % 5] for i in range(5))
                for c in itertools.product(range(colours), repeat=5))
    ans = m.solve_by("branch")
    assert ans.proved and ans.decoded and ans.feasible
    col = [ans[x] for x in xs]
    broken = sum(col[i] == col[(i + 1) % 5] for i in range(5))
    assert broken == least == len(ans.violations)
    assert ans.soft_cost == broken * (price or 0.0)
    assert not any(v.hard for v in ans.violations)


@pytest.mark.parametrize("method", ["anneal", "tabu", "bls", "branch"])
def test_every_method_colours_the_cycle(method):
    m, xs = colouring(5, 3)
    m.compile()
    ans = m.solve_by(method)
    col = [ans[x] for x in xs]
    assert ans.feasible and all(col[i] != col[(i + 1) % 5] for i in range(5))
    assert m.answers == 1 and m.tries == 1 and m.agreed == 1
    assert ans.proved == (method == "branch")


VALUES = (10, 13, 7, 8, 12, 4, 9, 6)
WEIGHTS = (5, 7, 4, 3, 6, 2, 5, 4)
CAPACITY = 17


def knapsack():
    m = qv.Model()
    xs = [m.binary(name=f"item{i}") for i in range(len(VALUES))]
    m.add(sum(w * x for w, x in zip(WEIGHTS, xs)) <= CAPACITY)
    m.maximize(sum(v * (x == 1) for v, x in zip(VALUES, xs)))
    m.compile()
    return m, xs


def knapsack_optimum():
    return max(sum(v for v, t in zip(VALUES, take) if t) for take in
               itertools.product((0, 1), repeat=len(VALUES))
               if sum(w for w, t in zip(WEIGHTS, take) if t) <= CAPACITY)


def test_knapsack_branch_proves_the_enumerated_optimum():
    m, xs = knapsack()
    ans = m.solve_by("branch")
    take = [ans[x] for x in xs]
    assert ans.proved and ans.feasible
    assert ans.objective == knapsack_optimum() == sum(v for v, t in zip(VALUES, take) if t)
    assert sum(w for w, t in zip(WEIGHTS, take) if t) <= CAPACITY


def test_knapsack_ladder_below_the_largest_coupling():
    m, xs = knapsack()
    ans = m.solve(8, beta_min=0.5 / m.max_coupling, beta_max=1.0)
    assert ans.feasible and ans.objective == knapsack_optimum()
    assert m.answers == 8 and m.tries == 8 and 1 <= m.agreed <= 8


def test_max_coupling_is_the_largest_coupling_of_the_compiled_energy():
    m, _ = knapsack()
    s, offset = qv.Sim.from_ommx(m.to_ommx())

    def energy(state):
        s.spins = state
        return s.energy

    J = truth.pair_couplings(energy, s.n)
    assert m.max_coupling == pytest.approx(max(abs(v) for v in J.values()))


def test_products_in_the_objective():
    m = qv.Model()
    V = four_vars(m)
    m.minimize(objective_terms(*V))
    m.maximize((V[0] == 1) * (V[1] == 0) * V[2] * (V[3] == 1))  # adds to the terms
    m.minimize(-(V[0] == 1) * (V[1] == 0) * V[2] * (V[3] == 1))  # back to minimising
    m.penalty = PENALTY
    m.compile()
    assert m.ancillas > 0
    best = min(objective_truth(v) - 2 * (v == (1, 0, 1, 1)) for v in ASSIGNMENTS)
    ans = m.solve_by("branch")
    assert ans.proved and ans.objective == pytest.approx(best)


def test_mixed_directions_leave_no_objective_value():
    m = qv.Model()
    x = m.binary()
    m.minimize(x)
    m.maximize(2 * x)
    m.compile()
    assert m.solve().objective is None


# ---- encodings -----------------------------------------------------------------

@pytest.mark.parametrize("encoding", ["one_hot", "domain_wall"])
@pytest.mark.parametrize("kind", ["equal", "not_equal", "fix"])
def test_encodings_in_pair_constraints(encoding, kind):
    m = qv.Model()
    x = m.integer(0, 3, encoding=encoding, name="x")
    y = m.integer(1, 4, name="y")
    holds = {"equal": lambda a, b: a == b, "not_equal": lambda a, b: a != b,
             "fix": lambda a, b: a == 2}[kind]
    if kind == "fix":
        m.fix(x, 2)
    else:
        getattr(m, kind)(x, y)
    m.minimize(2 * (y == 1) - 3 * (y == 2) - (y == 3) - 2 * (y == 4))
    m.compile()
    obj = {1: 2, 2: -3, 3: -1, 4: -2}
    best = min(obj[b] for a in range(4) for b in range(1, 5) if holds(a, b))
    ans = m.solve_by("branch")
    assert ans.feasible and holds(ans[x], ans[y]) and ans.objective == best
    assert x.encoding == encoding and x.values == range(4)


def test_binary_encoding_in_an_objective_is_refused_with_the_library_text():
    m = qv.Model()
    x = m.categorical(4, encoding="binary", name="x")
    m.minimize(x == 1)
    with pytest.raises(qv.ModelError) as err:
        m.compile()
    assert str(err.value) == library_error(m) and str(err.value)
    assert not m.compiled
    with pytest.raises(ValueError):
        m.solve()


def test_equal_without_shared_values_never_holds():
    m = qv.Model()
    x = m.categorical(4, encoding="binary")
    y = m.integer(5, 8)
    m.equal(x, y)
    m.compile()
    ans = m.solve_by("branch")
    assert not ans.feasible and len(ans.violations) == 1 and ans.violations[0].hard


def test_refused_compile_raises_the_library_text_and_drops_the_compile():
    m = qv.Model()
    with pytest.raises(qv.ModelError) as err:
        m.compile()
    assert str(err.value) == library_error(m) != ""
    x = m.binary()
    m.add(x + 0 * x <= -1)  # no assignment keeps it, hard: refused at compile
    with pytest.raises(qv.ModelError) as err:
        m.compile()
    assert str(err.value) == library_error(m) != ""


def test_undecoded_answer_reads_none():
    # too weak a penalty: both values of x on is the cheapest spin state
    m = qv.Model()
    x = m.categorical(3, name="x")
    y = m.binary(name="y")
    m.minimize(-5 * (x == 0) - 5 * (x == 1) + (y == 1))
    m.penalty = 0.01
    m.compile()
    ans = m.solve_by("branch")
    assert ans.proved and not ans.decoded and not ans.feasible
    assert ans[x] is None and ans["x"] is None and ans.values[x] is None
    assert ans[y] == 0 and ans.objective is None and ans.violations == ()


# ---- answers, optima, certificate ----------------------------------------------

def test_optima_are_the_distinct_best_assignments():
    m = qv.Model()
    xs = [m.binary(name=f"x{i}") for i in range(4)]
    m.exactly(2, [x == 1 for x in xs])
    m.minimize(sum(x for x in xs))  # every pair of two costs 2: six optima
    m.compile()
    m.solve(24)
    opt = m.optima()
    found = {tuple(a[x] for x in xs) for a in opt}
    assert len(found) == len(opt) >= 1
    assert all(sum(v) == 2 for v in found)
    assert all(a.feasible and a.objective == 2 for a in opt)
    energies = [a.energy for a in opt]
    assert energies == sorted(energies)
    assert m.answer.values == opt[-1].values


def test_same_runs_give_the_same_answer():
    m, xs = knapsack()
    a, b = m.solve(3), m.solve(3)
    assert a.values == b.values and a.energy == b.energy and a.cost == b.cost


def test_stale_answer_holds_its_values_and_joules():
    m, xs = knapsack()
    a = m.solve_by("branch")
    live = a.joules(1e-15, 2e-16, 3e-16)
    values, energy = a.values, a.energy
    m.penalty = 1000.0
    m.compile()
    assert m.answer is None
    m.solve(1)
    assert a.values == values and a.energy == energy
    assert a.joules(1e-15, 2e-16, 3e-16) == pytest.approx(live, rel=1e-15)


@pytest.mark.parametrize("prices", [(1e-15, 0.0, 0.0), (1e-15, math.nan, math.nan),
                                    (1e-15, 1e-16, math.inf), (0.0, 0.0, 0.0)])
def test_joules_of_a_stale_answer_follow_the_library(prices):
    m, xs = knapsack()
    a = m.solve(2)
    live = a.joules(*prices)
    m.compile()
    stale = a.joules(*prices)
    assert (math.isnan(live) and math.isnan(stale)) or live == pytest.approx(stale, rel=1e-15)
    samples, reads, writes = a.cost
    assert samples > 0 and reads > 0 and writes == 0


def test_certificate_of_a_small_model():
    m, _ = colouring(3, 2)
    m.compile()
    cert = m.certify(0.5, 4000, thin=2)
    assert isinstance(cert, qv.ModelCertificate)
    assert cert.tv is not None and 0.0 <= cert.tv <= 1.0 and cert.floor is not None
    assert 0 < cert.ess <= 4000 and cert.tau >= 0.5
    assert all(isinstance(f, str) and f for f in cert.findings)
    assert pickle.loads(pickle.dumps(cert)) == cert


def test_caveats_qvp_and_ommx_need_a_compile():
    m = qv.Model()
    x = m.categorical(5, encoding="binary")
    for read in (lambda: m.caveats, lambda: m.ancillas, m.to_qvp, m.to_ommx,
                 lambda: m.ommx_constant, lambda: m.max_coupling):
        with pytest.raises(ValueError):
            read()
    y = m.integer(10, 12)  # shares no value with x: binary encoding allowed
    m.not_equal(x, y)
    m.fix(y, 11)
    m.compile()
    assert all(isinstance(c, str) and c for c in m.caveats) and m.caveats
    assert m.to_qvp().startswith("qvp 1")


# ---- names and variables ---------------------------------------------------------

def test_refused_name_keeps_indices_in_step():
    m = qv.Model()
    x = m.binary(name="x")
    with pytest.raises(qv.ModelError) as err:
        m.binary(name="x")
    assert str(err.value) == library_error(m)
    y = m.categorical(3)
    assert (x.index, y.index, y.name) == (0, 2, "v2")
    assert [v.index for v in m.variables] == [0, 2]
    assert m.compile() == 2 + 2 + 3  # the unnamed library variable keeps its spins


def test_name_that_is_not_utf8_is_refused():
    m = qv.Model()
    with pytest.raises(qv.ModelError) as err:
        m.binary(name="a\udc80")
    assert str(err.value) == library_error(m) != ""
    assert m.variables == []


def test_answer_by_name_and_by_var():
    m = qv.Model()
    x = m.integer(-2, 2, name="temperature")
    m.fix(x, -1)
    m.compile()
    ans = m.solve()
    assert ans[x] == ans["temperature"] == ans.values[x] == -1
    with pytest.raises(KeyError):
        ans["nobody"]
    other = qv.Model().integer(-2, 2, name="temperature")
    with pytest.raises(KeyError):
        ans[other]


# ---- refusals --------------------------------------------------------------------

def two_models():
    m, other = qv.Model(), qv.Model()
    return m, m.integer(0, 3, name="x"), m.binary(name="y"), other.binary(name="z")


REFUSALS = [
    ("value-outside", ValueError, lambda m, x, y, z: m.fix(x, 4)),
    ("literal-outside", ValueError, lambda m, x, y, z: m.add((x == 7) <= 1)),
    ("nan-weight", ValueError, lambda m, x, y, z: m.add(math.nan * (x == 1) <= 1)),
    ("inf-weight", ValueError, lambda m, x, y, z: m.minimize(math.inf * (x == 1))),
    ("inf-rhs", ValueError, lambda m, x, y, z: m.add((x == 1) <= math.inf)),
    ("other-model-row", ValueError, lambda m, x, y, z: m.add((x == 1) + z <= 1)),
    ("other-model-objective", ValueError, lambda m, x, y, z: m.minimize(z)),
    ("other-model-equal", ValueError, lambda m, x, y, z: m.equal(y, z)),
    ("product-in-row", ValueError, lambda m, x, y, z: m.add((x == 1) * y <= 1)),
    ("constant-objective", ValueError, lambda m, x, y, z: m.minimize(y + 2)),
    ("zero-price", ValueError, lambda m, x, y, z: m.exactly_one([x == 1, y], price=0)),
    ("nan-price", ValueError, lambda m, x, y, z: m.not_equal(x, y, price=math.nan)),
    ("k-above", qv.ModelError, lambda m, x, y, z: m.exactly(3, [x == 1, y == 1])),
    ("k-above-soft", qv.ModelError, lambda m, x, y, z: m.at_most(3, [x == 1, y], price=1)),
    ("one-literal", qv.ModelError, lambda m, x, y, z: m.exactly_one([x == 1])),
    ("one-variable-all-different", qv.ModelError, lambda m, x, y, z: m.all_different([x])),
    ("empty-row", qv.ModelError, lambda m, x, y, z: m.add(qv.Expr() <= 1)),
    ("equal-self", qv.ModelError, lambda m, x, y, z: m.equal(x, x)),
    ("not-equal-self", qv.ModelError, lambda m, x, y, z: m.not_equal(y, y, price=2)),
    ("k-overflow", OverflowError, lambda m, x, y, z: m.at_least(2 ** 32, [x == 1, y])),
    ("categorical-not-binary-literal", TypeError, lambda m, x, y, z: m.add(x <= 1)),
    ("two-vars-compared", TypeError, lambda m, x, y, z: m.add(x == y)),
    ("strict-less", TypeError, lambda m, x, y, z: m.add((x == 1) < 1)),
    ("not-a-literal", TypeError, lambda m, x, y, z: m.exactly_one([x == 1, 3])),
    ("truth-value", TypeError, lambda m, x, y, z: bool(x == 1)),
    ("var-not-equal-value", TypeError, lambda m, x, y, z: x != 1),
    ("unknown-method", ValueError, lambda m, x, y, z: m.solve_by("simplex")),
    ("solve-not-compiled", ValueError, lambda m, x, y, z: m.solve()),
    ("certify-not-compiled", ValueError, lambda m, x, y, z: m.certify(1.0, 100)),
]


@pytest.mark.parametrize("exc, call", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_leave_the_pending_literals_empty(exc, call):
    m, x, y, z = two_models()
    before = len(m._calls)
    with pytest.raises(exc) as err:
        call(m, x, y, z)
    assert pending(m) == 0
    assert len(m._calls) == before  # nothing recorded for a refused call
    if exc is qv.ModelError:
        assert str(err.value) == library_error(m) != ""


DECLARATIONS = [
    ("categorical-one", ValueError, lambda m: m.categorical(1)),
    ("categorical-overflow", OverflowError, lambda m: m.categorical(2 ** 32)),
    ("integer-empty", ValueError, lambda m: m.integer(3, 3)),
    ("integer-overflow", OverflowError, lambda m: m.integer(0, 2 ** 63)),
    ("integer-lowest", ValueError, lambda m: m.integer(-2 ** 63, 0)),
    ("encoding", ValueError, lambda m: m.categorical(3, encoding="gray")),
    ("name-type", TypeError, lambda m: m.binary(name=3)),
    ("k-float", TypeError, lambda m: m.categorical(2.0)),
]


@pytest.mark.parametrize("exc, call", [c[1:] for c in DECLARATIONS], ids=[c[0] for c in DECLARATIONS])
def test_declaration_refusals_reach_nothing(exc, call):
    m = qv.Model()
    with pytest.raises(exc):
        call(m)
    assert m.variables == [] and m.binary().index == 0


LADDERS = [
    dict(beta_min=math.nan), dict(beta_max=math.nan), dict(beta_min=2.0, beta_max=1.0),
    dict(beta_max=0.01), dict(beta_max=math.inf), dict(rungs=1),
]


@pytest.mark.parametrize("ladder", LADDERS)
def test_refused_ladders(ladder):
    m, xs = knapsack()
    with pytest.raises(ValueError):
        m.solve(2, **ladder)
    assert m.answers == 0


def test_penalty_get_set_and_refusal():
    m = qv.Model()
    x = m.binary()
    m.minimize(3 * x)
    assert m.penalty == 2 * 3.0  # automatic: twice the largest objective coefficient
    for bad in (-1.0, 0.0, math.nan, math.inf):
        with pytest.raises(qv.ModelError) as err:
            m.penalty = bad
        assert str(err.value) == library_error(m)
    m.penalty = 7.5
    assert m.penalty == 7.5


def test_certify_refusals():
    m, _ = knapsack()
    for beta, draws in ((0.0, 100), (math.nan, 100), (math.inf, 100), (1.0, 15)):
        with pytest.raises(ValueError):
            m.certify(beta, draws)


def test_closed_model():
    m = qv.Model()
    x = m.binary()
    m.close()
    for call in (m.binary, lambda: m.fix(x, 1), m.compile, lambda: m.penalty, lambda: m.answers,
                 lambda: pickle.dumps(m)):
        with pytest.raises(qv.ClosedError):
            call()


# ---- pickling ----------------------------------------------------------------------

def test_uncompiled_model_pickles_to_an_equal_model():
    m = qv.Model()
    V = four_vars(m)
    with pytest.raises(qv.ModelError):
        m.binary(name="a")  # leaves an unnamed library variable, replayed too
    for case in CASES[:6]:
        case[1](m, V, 1.5)
    m.all_different([V[0], V[1]])
    m.minimize(objective_terms(*V))
    m.penalty = PENALTY
    m2, V2 = pickle.loads(pickle.dumps((m, V)))
    assert [v.index for v in m2.variables] == [v.index for v in m.variables]
    assert V2 == V
    m2.fix(V[2], 1)  # the original's Vars are the copy's
    m.fix(V[2], 1)
    assert m.compile() == m2.compile()
    assert m.to_qvp() == m2.to_qvp() and m.to_ommx() == m2.to_ommx()
    a, b = m.solve_by("branch"), m2.solve_by("branch")
    assert a.values == b.values and a.energy == b.energy


def test_compiled_model_refuses_to_pickle_and_offers_an_uncompiled_copy():
    m, xs = knapsack()
    with pytest.raises(TypeError, match="uncompiled"):
        pickle.dumps(m)
    copy = m.uncompiled()
    assert not copy.compiled
    copy.compile()
    assert copy.to_qvp() == m.to_qvp()
    pickle.loads(pickle.dumps(copy.uncompiled()))


def test_answer_pickles_as_plain_data():
    m, xs = knapsack()
    a = m.solve_by("branch")
    b = pickle.loads(pickle.dumps(a))
    assert b.values == a.values and b[xs[0]] == a[xs[0]] and b["item1"] == a["item1"]
    for field in ("feasible", "energy", "objective", "violations", "soft_cost", "cost", "agreed",
                  "tries", "proved", "decoded"):
        assert getattr(b, field) == getattr(a, field)
    assert b.joules(1e-15, 1e-16, 0.0) == pytest.approx(a.joules(1e-15, 1e-16, 0.0), rel=1e-15)
