"""Constrained models: discrete variables, literals, rows and objectives,
compiled to one pairwise spin problem and solved.

    m = qv.Model()
    x = m.integer(0, 3, name="x")
    y = m.binary(name="y")
    m.add(2 * (x == 3) + (y == 1) <= 2)        # a weighted row
    m.exactly_one([x == 0, y == 1], price=4.0)   # soft: a broken one pays
    m.maximize(3 * (x == 3) + (x == 1) * (y == 1))
    m.compile()
    answer = m.solve_by("branch")
    answer[x], answer["y"], answer.feasible, answer.proved

A literal `x == v` holds when x takes v (as a number it is 1 when it holds,
0 otherwise). Literals combine with real weights into sums (`w * lit`,
`lit + lit`, `expr - expr`, `-expr`); a plain number in a sum moves to the
right-hand side of a row, and `expr <= rhs`, `expr >= rhs`, `expr == rhs` are
rows. A binary variable stands for its literal `x == 1`. `lit * lit` is a
product, allowed in objectives only.

Every value, weight and literal is checked before anything reaches the
library: a value outside a domain, a non-finite weight or a literal of
another model raises ValueError. A refusal of the library raises ModelError
with the library's text, whole. Every constraint call leaves the library's
pending literals empty, refused or not.
"""
import math
import operator
import secrets
import weakref
from dataclasses import dataclass
from numbers import Real
from typing import NamedTuple, Optional, Tuple

from . import _check, capi
from ._handle import Handle
from .errors import ModelError

__all__ = ["Model", "Var", "Literal", "Expr", "Row", "Answer", "Violation", "Cost",
           "ModelCertificate"]

ENCODINGS = {"one_hot": 0, "binary": 1, "domain_wall": 2}
RELATIONS = {"<=": 0, ">=": 1, "==": 2}
METHODS = {"anneal": 0, "tabu": 1, "bls": 2, "branch": 3}
# counting kinds of qv_model_close
_EXACTLY, _AT_MOST, _AT_LEAST, _EXACTLY_ONE, _AT_MOST_ONE, _ALL_DIFFERENT = range(6)
_NO_INDEX = 0xFFFFFFFF
_NO_VALUE = _check.I64_MIN  # qv_model_value of a variable that does not decode


def _value(value, name="value"):
    """An integer value of a domain (bools read as 0 and 1)."""
    if isinstance(value, (bool,)):
        return int(value)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _weight(w, what="a weight"):
    if isinstance(w, bool) or not isinstance(w, Real):
        raise TypeError(f"{what} must be a real number, not {type(w).__name__}")
    w = float(w)
    if not math.isfinite(w):
        raise ValueError(f"{what} must be finite, not {w}")
    return w


def _price(price):
    """None (hard) or a positive finite price (soft)."""
    if price is None:
        return None
    p = _weight(price, "a price")
    if not p > 0:
        raise ValueError(f"a soft constraint needs a positive price, not {p}")
    return p


def _no_truth(kind):
    def __bool__(self):
        raise TypeError(f"a {kind} is not a truth value: pass it to a Model (add, minimize, ...)")
    return __bool__


def _domain_text(var):
    r = var.values
    return f"the integers {r.start}..={r.stop - 1}"


class _Term:
    """Arithmetic and comparisons of a Var or Literal: each becomes a
    one-term Expr first."""
    __slots__ = ()

    def __add__(self, other): return Expr._of(self) + other
    def __radd__(self, other): return other + Expr._of(self)
    def __sub__(self, other): return Expr._of(self) - other
    def __rsub__(self, other): return other - Expr._of(self)
    def __neg__(self): return -Expr._of(self)
    def __mul__(self, other): return Expr._of(self) * other
    def __rmul__(self, other): return other * Expr._of(self)
    def __le__(self, other): return Expr._of(self) <= other
    def __ge__(self, other): return Expr._of(self) >= other


class Var(_Term):
    """A variable of a Model: `.index` (its place in the model), `.name`,
    `.values` (its domain, a range: 0..1 binary, 0..k-1 categorical, lo..hi
    integer) and `.encoding`. `x == v` is the literal "x takes v".

    A Var is plain data and pickles on its own; a Model unpickled from the
    same model accepts it (the two are the same variable).
    """
    __slots__ = ("_token", "index", "name", "values", "encoding")

    def __init__(self, token, index, name, values, encoding):
        self._token, self.index, self.name, self.values, self.encoding = token, index, name, values, encoding

    def _key(self):
        return (self._token, self.index, self.name, self.values, self.encoding)

    def __eq__(self, other):
        if isinstance(other, Var):
            return self._key() == other._key()
        if isinstance(other, (Literal, Expr)):
            return Expr._of(self) == other
        try:
            v = _value(other)
        except TypeError:
            return NotImplemented
        return Literal(self, v)

    def __ne__(self, other):
        if isinstance(other, Var):
            return self._key() != other._key()
        raise TypeError(f"'{self.name}' != value is not a literal: use not_equal, or fix and prices")

    def __hash__(self):
        return hash(self._key())

    def _literal(self):
        if self.values != range(2):
            raise TypeError(f"'{self.name}' is not binary: write a literal ({self.name} == value)")
        return Literal(self, 1)


    def __repr__(self):
        return f"Var({self.name!r}, index={self.index}, values={self.values}, encoding={self.encoding!r})"


class Literal(_Term):
    """`var == value`: holds when the variable takes the value; 1 or 0 as a
    number. Made by `x == v`; a value outside x's domain raises ValueError."""
    __slots__ = ("var", "value")

    def __init__(self, var, value):
        value = _value(value)
        if value not in var.values:
            raise ValueError(f"'{var.name}' takes {_domain_text(var)}; {value} is not one of them")
        self.var, self.value = var, value

    def __eq__(self, other): return Expr._of(self) == other
    __hash__ = None
    __bool__ = _no_truth("literal")

    def __repr__(self):
        return f"({self.var.name} == {self.value})"


class Expr:
    """A weighted sum of products of literals plus a constant: `terms` is a
    tuple of (literals, weight), `constant` a float. Made by arithmetic on
    literals; comparing it with <=, >= or == gives a Row."""
    __slots__ = ("terms", "constant")

    def __init__(self, terms=(), constant=0.0):
        self.terms, self.constant = tuple(terms), constant

    @staticmethod
    def _of(obj):
        """obj as an Expr, or None when it is not one."""
        if isinstance(obj, Expr):
            return obj
        if isinstance(obj, Literal):
            return Expr((((obj,), 1.0),))
        if isinstance(obj, Var):
            return Expr((((obj._literal(),), 1.0),))
        if isinstance(obj, Real) and not isinstance(obj, bool):
            return Expr((), _weight(obj, "a constant"))
        return None

    def __add__(self, other):
        o = Expr._of(other)
        if o is None:
            return NotImplemented
        return Expr(self.terms + o.terms, _weight(self.constant + o.constant, "a constant"))

    __radd__ = __add__

    def __neg__(self):
        return Expr(((lits, -w) for lits, w in self.terms), -self.constant)

    def __sub__(self, other):
        o = Expr._of(other)
        return NotImplemented if o is None else self + (-o)

    def __rsub__(self, other):
        o = Expr._of(other)
        return NotImplemented if o is None else o + (-self)

    def __mul__(self, other):
        o = Expr._of(other)
        if o is None:
            return NotImplemented
        terms = [(a + b, _weight(wa * wb)) for a, wa in self.terms for b, wb in o.terms]
        if o.constant:
            terms += [(a, _weight(wa * o.constant)) for a, wa in self.terms]
        if self.constant:
            terms += [(b, _weight(self.constant * wb)) for b, wb in o.terms]
        return Expr(terms, _weight(self.constant * o.constant, "a constant"))

    __rmul__ = __mul__

    def __truediv__(self, other):
        return self * (1.0 / _weight(other, "a divisor"))

    def _row(self, other, relation):
        o = Expr._of(other)
        if o is None:
            return NotImplemented
        return Row(self - o, relation)

    def __le__(self, other): return self._row(other, "<=")
    def __ge__(self, other): return self._row(other, ">=")
    def __eq__(self, other): return self._row(other, "==")

    def __lt__(self, other):
        raise TypeError("rows take <=, >= or ==; a strict < has no row")

    __gt__ = __lt__
    __hash__ = None
    __bool__ = _no_truth("sum of literals")

    def __repr__(self):
        parts = [f"{w:g}*" + "*".join(map(repr, lits)) for lits, w in self.terms]
        if self.constant or not parts:
            parts.append(f"{self.constant:g}")
        return " + ".join(parts)


class Row:
    """`sum w_i [literal_i] relation rhs`, relation "<=", ">=" or "==": terms
    is a tuple of (Literal, weight), in the order written (repeated literals
    and zero weights are kept; the compile merges them). The constant of the
    sum has moved to the right-hand side. A product of literals raises
    ValueError: rows are linear."""
    __slots__ = ("terms", "relation", "rhs")

    def __init__(self, expr, relation):
        if relation not in RELATIONS:
            raise ValueError(f"unknown relation {relation!r}; rows take <=, >= or ==")
        terms = []
        for lits, w in expr.terms:
            if len(lits) != 1:
                raise ValueError("products of literals are allowed in objectives only, not in rows")
            terms.append((lits[0], w))
        self.terms, self.relation = tuple(terms), relation
        self.rhs = _weight(-expr.constant, "a right-hand side")

    __bool__ = _no_truth("row")

    def __repr__(self):
        left = " + ".join(f"{w:g}*{lit!r}" for lit, w in self.terms) or "0"
        return f"Row({left} {self.relation} {self.rhs:g})"


class Violation(NamedTuple):
    """A broken constraint of an answer: the library's text, how far it is
    missed (`amount`, always > 0) and whether it is hard."""
    text: str
    amount: float
    hard: bool


class Cost(NamedTuple):
    """Counters of the solve behind an answer: spin updates, state reads
    (in spins) and state writes."""
    samples: int
    reads: int
    writes: int


def _joules(cost, prices):
    """The counters priced per operation: a zero counter adds 0 whatever its
    price, a non-finite price on a non-zero counter makes the result NaN."""
    parts = []
    for count, price in zip(cost, prices):
        if count == 0:
            parts.append(0.0)
        elif not math.isfinite(price):
            return math.nan
        else:
            parts.append(price * float(count))
    return (parts[0] + parts[1]) + parts[2]


class Answer:
    """One answer of a Model, read eagerly when it is made: it keeps its
    values after a later solve, compile or select, and it pickles as the
    plain data it holds.

    values: dict Var -> value (None for a variable whose block of spins
    decodes to no value); answer[x] and answer["name"] read one. decoded:
    every variable has a value. feasible: decoded and no hard constraint
    broken. energy: of the spin state in the compiled problem. objective: in
    the user's direction (None without an objective, with minimise and
    maximise terms mixed, or undecoded). violations: Violation list (empty
    when undecoded). soft_cost: sum of price x amount^2 over the soft
    violations (the report's measure: see Model for what each kind is
    charged). cost: Cost(samples, reads, writes); joules(e_sample, e_read,
    e_write) prices it. agreed / tries: answers of the solve that agree with
    this one / answers compared. proved: branch and bound proved the spin
    state optimal (for the compiled problem, penalties included; a model
    optimum only when feasible).
    """
    __slots__ = ("_vars", "_vals", "feasible", "energy", "objective", "violations", "soft_cost",
                 "cost", "agreed", "tries", "proved", "_source", "_gen")

    @property
    def values(self):
        return dict(zip(self._vars, self._vals))

    @property
    def decoded(self):
        return all(v is not None for v in self._vals)

    def __getitem__(self, key):
        for var, val in zip(self._vars, self._vals):
            if (var.name == key) if isinstance(key, str) else (isinstance(key, Var) and var == key):
                return val
        raise KeyError(key)

    def joules(self, e_sample, e_read, e_write):
        """The cost counters priced in joules per operation (update, read,
        write); NaN when a price on a non-zero counter is not finite."""
        prices = tuple(_check.real(x, n) for x, n in ((e_sample, "e_sample"), (e_read, "e_read"),
                                                       (e_write, "e_write")))
        model = self._source() if self._source is not None else None
        if model is not None:
            with model._lock:
                if model._ptr is not None and model._gen == self._gen:
                    return capi.qv_model_joules(model._ptr, *prices)
        return _joules(self.cost, prices)

    def __getstate__(self):
        return {k: getattr(self, k) for k in self.__slots__ if k not in ("_source", "_gen")}

    def __setstate__(self, state):
        for k, v in state.items():
            setattr(self, k, v)
        self._source, self._gen = None, -1

    def __repr__(self):
        vals = ", ".join(f"{v.name}={x}" for v, x in zip(self._vars, self._vals))
        return f"<Answer {vals} energy={self.energy} feasible={self.feasible}>"


@dataclass(frozen=True)
class ModelCertificate:
    """The library's judgement of a Gibbs chain on the compiled problem:
    beta (the effective beta fitted), ess, tau, tv and its sampling-noise
    floor (None beyond 20 compiled spins), findings (the library's texts)."""
    beta: Optional[float]
    ess: float
    tau: float
    tv: Optional[float]
    floor: Optional[float]
    findings: Tuple[str, ...]


def _replay(token, calls):
    m = Model()
    m._token = token
    for name, args in calls:
        getattr(m, name)(*args)
    return m


class Model(Handle):
    """A constrained problem over discrete variables (a library QvModel).

    Declare variables (binary, categorical, integer), state constraints,
    each hard or soft with price= (a broken soft constraint costs, a hard one
    makes the answer infeasible), add objective terms, compile() to one
    pairwise spin problem, then solve(), solve_by() or certify().

    What a broken soft constraint is charged in the compiled problem (and so
    how answers are ranked) depends on its kind; Answer.soft_cost reports
    price x amount^2 for every kind:
      a row (add), exactly_one, exactly, at_most, at_least: price x amount^2;
      not_equal: price; equal, fix: price whatever the amount;
      at_most_one with c literals holding: price x c(c - 1);
      all_different: 2 x price per pair of its variables that take one value.

    Changing the model after compile() leaves the compile, its answers and
    its certificate as they were until the next compile().

    Pickling: a model not compiled pickles to an equal model (the package
    records the calls made through it and replays them, keeping the identity
    of its variables). A compiled model refuses with TypeError: its answers
    and certificate cannot be restored; send m.uncompiled() and compile where
    it runs. A Model owns its handle (close(), with-block, collection).
    """

    _kind = "Model"

    def __init__(self):
        ptr = capi.qv_model_new()
        if not ptr:
            raise MemoryError("a model cannot be held")
        Handle.__init__(self, ptr, capi.qv_model_free)
        self._token = secrets.randbits(63)
        self._vars = []      # Var, or None where a refused name left the library's variable unnamed
        self._calls = []     # (method, args) made through the package, replayed by pickling
        self._compiled = False
        self._compiled_vars = ()
        self._n = 0
        self._gen = 0        # bumped whenever the library's current answer may change
        self._max_coupling = None

    def _error(self, p):
        return _check.text(capi.qv_model_error, p)

    def _record(self, name, *args):
        self._calls.append((name, args))

    # ---- variables --------------------------------------------------------

    def binary(self, name=None):
        """A new variable of the values 0 and 1 (one-hot), its literal `x == 1`
        also written `x`. See categorical for names."""
        return self._declare("binary", (), "one_hot", name)

    def categorical(self, k, encoding="one_hot", name=None):
        """A new variable of the k values 0..k-1 (k >= 2) under the encoding
        "one_hot", "binary" or "domain_wall" (one-hot fits everywhere,
        domain-wall only in equal, not_equal and fix, binary nowhere but in an
        equal or not_equal with a variable that shares none of its values: the
        compile refuses the rest).

        name: given here only (default "v<index>"); the package keeps it. A
        name the library refuses (not UTF-8, such as a str with a lone
        surrogate, or another variable's name) raises ModelError with its
        text: the package's model then holds no such Var, while the library's
        model holds the variable unnamed ("v<index>"), and the next variable
        takes the index after it."""
        k = _check.u32(k, "k")
        if k < 2:
            raise ValueError(f"k = {k}: a variable needs at least 2 values")
        return self._declare("categorical", (k,), encoding, name)

    def integer(self, lo, hi, encoding="one_hot", name=None):
        """A new variable of the integers lo..hi, both included (lo < hi);
        encodings and name as categorical. lo = -2**63 is refused (ValueError):
        that value is the library's "no value"."""
        lo, hi = _check.i64(lo, "lo"), _check.i64(hi, "hi")
        if lo >= hi:
            raise ValueError(f"integer({lo}, {hi}) needs lo < hi")
        if lo == _NO_VALUE:
            raise ValueError("lo = -2**63 cannot be told from the library's 'no value'")
        return self._declare("integer", (lo, hi), encoding, name)

    def _declare(self, kind, args, encoding, name):
        if encoding not in ENCODINGS:
            raise ValueError(f"unknown encoding {encoding!r}; take one of {', '.join(ENCODINGS)}")
        enc = ENCODINGS[encoding]
        raw = None
        if name is not None:
            if not isinstance(name, str):
                raise TypeError(f"a name is a str, not {type(name).__name__}")
            raw = name.encode("utf-8", errors="surrogatepass")
            _check.u32(len(raw), "the name's length")
        with self._lock:
            p = self._live()
            if kind == "binary":
                idx, values = capi.qv_model_binary(p), range(2)
            elif kind == "categorical":
                idx = capi.qv_model_categorical(p, *args) if enc == 0 else \
                    capi.qv_model_categorical_as(p, *args, enc)
                values = range(args[0])
            else:
                idx = capi.qv_model_integer(p, *args) if enc == 0 else \
                    capi.qv_model_integer_as(p, *args, enc)
                values = range(args[0], args[1] + 1)
            if idx == _NO_INDEX:
                raise ModelError(self._error(p) or f"the library refused the {kind} variable")
            if raw is not None and not capi.qv_model_name(p, idx, _check.byte_buffer(raw), len(raw)):
                self._vars.append(None)
                self._record("_orphan", kind, args, encoding)
                raise ModelError(self._error(p))
            var = Var(self._token, idx, f"v{idx}" if name is None else name, values, encoding)
            self._vars.append(var)
            self._record("_declare", kind, args, encoding, name)
            return var

    def _orphan(self, kind, args, encoding):
        # replays a declaration whose name was refused: the library's
        # variable exists unnamed, the package's model holds no Var for it
        self._declare(kind, args, encoding, None)
        self._vars[-1] = None
        self._calls[-1] = ("_orphan", (kind, args, encoding))

    @property
    def variables(self):
        """The Vars of the model, in index order (a refused name leaves a gap)."""
        return [v for v in self._vars if v is not None]

    # ---- checks -----------------------------------------------------------

    def _own_var(self, var):
        if not isinstance(var, Var):
            raise TypeError(f"expected a Var of this model, got {type(var).__name__}")
        if var._token != self._token or var.index >= len(self._vars) or self._vars[var.index] != var:
            raise ValueError(f"'{var.name}' is a variable of another model")
        return var

    def _lit(self, obj):
        if isinstance(obj, Var):
            obj = obj._literal()
        if not isinstance(obj, Literal):
            raise TypeError(f"expected a literal (x == v), got {type(obj).__name__}")
        self._own_var(obj.var)
        return obj

    def _lits(self, literals):
        return [self._lit(x) for x in literals]

    def _push(self, p, lits, weights=None):
        """Appends the pending literals; the caller clears them in a finally."""
        for i, lit in enumerate(lits):
            ok = capi.qv_model_lit(p, lit.var.index, lit.value) if weights is None else \
                capi.qv_model_lit_weighted(p, lit.var.index, lit.value, weights[i])
            if not ok:
                raise ModelError(self._error(p))
        if capi.qv_model_lits(p) != len(lits):
            raise ModelError(f"{capi.qv_model_lits(p)} literals are pending, {len(lits)} were pushed")

    def _checked(self, p, ok):
        if not ok:
            raise ModelError(self._error(p))

    # ---- constraints ------------------------------------------------------

    def _close(self, kind, k, literals, price, name):
        lits = self._lits(literals)
        price = _price(price)
        k = _check.u32(k, "k")
        with self._lock:
            p = self._live()
            same = len({lit.value for lit in lits}) == 1
            four = {_EXACTLY: capi.qv_model_cardinality, _AT_MOST: capi.qv_model_at_most,
                    _AT_LEAST: capi.qv_model_at_least}.get(kind)
            if four is not None and price is None and same and 2 <= len(lits) <= 4 and k <= len(lits):
                # the four-literal call of one value: no pending list involved
                idx = [lit.var.index for lit in lits] + [0] * (4 - len(lits))
                self._checked(p, four(p, len(lits), k, lits[0].value, *idx))
            else:
                try:
                    capi.qv_model_lits_clear(p)
                    self._push(p, lits)
                    self._checked(p, capi.qv_model_close(p, kind, k) if price is None else
                                  capi.qv_model_close_soft(p, kind, k, price))
                finally:
                    capi.qv_model_lits_clear(p)
            self._record(name, *((k,) if kind <= _AT_LEAST else ()), tuple(lits), price)

    def exactly(self, k, literals, price=None):
        """Exactly k of the literals hold (at least two literals, k at most
        their number). Soft with price=: a broken one is charged
        price x (the miss)^2."""
        self._close(_EXACTLY, k, literals, price, "exactly")

    def at_most(self, k, literals, price=None):
        """At most k of the literals hold; soft charge price x (the excess)^2."""
        self._close(_AT_MOST, k, literals, price, "at_most")

    def at_least(self, k, literals, price=None):
        """At least k of the literals hold; soft charge price x (the shortfall)^2."""
        self._close(_AT_LEAST, k, literals, price, "at_least")

    def exactly_one(self, literals, price=None):
        """Exactly one of the literals holds; soft charge price x (c - 1)^2."""
        self._close(_EXACTLY_ONE, 0, literals, price, "exactly_one")

    def at_most_one(self, literals, price=None):
        """At most one of the literals holds. Soft: with c holding the compiled
        problem charges price x c(c - 1) (the report says price x (c - 1)^2)."""
        self._close(_AT_MOST_ONE, 0, literals, price, "at_most_one")

    def all_different(self, variables, price=None):
        """The variables take pairwise different values. Soft: 2 x price per
        pair of them that take one value (the report: price x (sum over the
        groups of size - 1)^2)."""
        variables = list(variables)
        lits = [Literal(self._own_var(v), v.values[0]) for v in variables]
        price = _price(price)
        with self._lock:
            p = self._live()
            try:
                capi.qv_model_lits_clear(p)
                for lit in lits:
                    self._checked(p, capi.qv_model_var(p, lit.var.index))
                self._checked(p, capi.qv_model_close(p, _ALL_DIFFERENT, 0) if price is None else
                              capi.qv_model_close_soft(p, _ALL_DIFFERENT, 0, price))
            finally:
                capi.qv_model_lits_clear(p)
            self._record("all_different", tuple(variables), price)

    def _pair(self, fn, name, a, b, price):
        self._own_var(a), self._own_var(b)
        price = _price(price)
        with self._lock:
            p = self._live()
            self._checked(p, fn(p, a.index, b.index))
            if price is not None:
                self._checked(p, capi.qv_model_soften_last(p, price))
            self._record(name, a, b, price)

    def equal(self, a, b, price=None):
        """a and b take the same value (a and b different variables; between
        variables that share no value it never holds). Soft: a broken one is
        charged its price whatever the difference (reported as
        price x difference^2). Its lowering shifts every valid energy by one
        constant (see the README)."""
        self._pair(capi.qv_model_equal, "equal", a, b, price)

    def not_equal(self, a, b, price=None):
        """a and b take different values; soft: a broken one is charged its price."""
        self._pair(capi.qv_model_not_equal, "not_equal", a, b, price)

    def fix(self, x, value, price=None):
        """x takes value. Soft: a broken one is charged its price whatever
        the miss (reported as price x miss^2)."""
        lit = Literal(self._own_var(x), value)
        price = _price(price)
        with self._lock:
            p = self._live()
            self._checked(p, capi.qv_model_fix(p, x.index, lit.value))
            if price is not None:
                self._checked(p, capi.qv_model_soften_last(p, price))
            self._record("fix", x, lit.value, price)

    def add(self, row, price=None):
        """Adds a row (`expr <= rhs`, `expr >= rhs`, `expr == rhs`), hard, or
        soft with price=: a broken row is charged price x (its miss)^2 in the
        row's own units. A soft row that no assignment keeps compiles with a
        caveat; the same row hard is refused at compile. A literal `x == v`
        given here is fix(x, v)."""
        if isinstance(row, Literal):
            return self.fix(row.var, row.value, price)
        if not isinstance(row, Row):
            raise TypeError(f"add takes a row (expr <= rhs, >= or ==), not {type(row).__name__}"
                            + (": compare two variables with equal or not_equal"
                               if isinstance(row, bool) else ""))
        lits = self._lits(lit for lit, _ in row.terms)
        weights = [w for _, w in row.terms]
        price = _price(price)
        with self._lock:
            p = self._live()
            try:
                capi.qv_model_lits_clear(p)
                self._push(p, lits, weights)
                rel = RELATIONS[row.relation]
                self._checked(p, capi.qv_model_close_linear(p, rel, row.rhs) if price is None else
                              capi.qv_model_close_linear_soft(p, rel, row.rhs, price))
            finally:
                capi.qv_model_lits_clear(p)
            self._record("add", row, price)

    # ---- objective --------------------------------------------------------

    def minimize(self, expr):
        """Adds the terms of expr (sums and products of literals) to the
        objective, minimised. Calling minimize or maximize again adds terms
        to the ones already there; mixing the two directions leaves answers
        without an objective value (a later term sets its own direction
        again). A non-zero constant raises ValueError: the objective has no
        constant term, and it would shift every answer alike."""
        self._objective(expr, 0, "minimize")

    def maximize(self, expr):
        """As minimize, maximised."""
        self._objective(expr, 1, "maximize")

    def _objective(self, expr, maximise, name):
        e = Expr._of(expr)
        if e is None:
            raise TypeError(f"an objective is a sum of literals, not {type(expr).__name__}")
        if e.constant != 0:
            raise ValueError(f"the objective has no constant term; drop the {e.constant:g}")
        terms = [(self._lits(lits), _weight(w, "an objective coefficient")) for lits, w in e.terms]
        with self._lock:
            p = self._live()
            for lits, w in terms:
                if len(lits) == 1:
                    ok = capi.qv_model_objective_term(p, maximise, w, lits[0].var.index, lits[0].value)
                elif len(lits) == 2:
                    a, b = lits
                    ok = capi.qv_model_objective_pair(p, maximise, w, a.var.index, a.value,
                                                      b.var.index, b.value)
                else:
                    try:
                        capi.qv_model_lits_clear(p)
                        self._push(p, lits)
                        ok = capi.qv_model_objective_product(p, maximise, w)
                    finally:
                        capi.qv_model_lits_clear(p)
                self._checked(p, ok)
            self._record(name, e)

    # ---- penalty and compile ---------------------------------------------

    @property
    def penalty(self):
        """The penalty weight of hard constraints and encodings in force: by
        default 2 x the largest merged objective coefficient, too weak when a
        variable takes part in many objective terms (answers then come back
        undecoded or infeasible, with no caveat). Setting p (positive,
        finite) fixes it, else ModelError; a first guess is p above the
        largest total |coefficient| of the objective terms one variable takes
        part in, raised until answers decode. Takes effect at compile()."""
        with self._lock:
            return capi.qv_model_penalty(self._live())

    @penalty.setter
    def penalty(self, value):
        v = _check.real(value, "penalty")
        with self._lock:
            p = self._live()
            self._checked(p, capi.qv_model_fixed_penalty(p, v))
            self._record("_set_penalty", v)

    def _set_penalty(self, v):
        self.penalty = v

    def compile(self):
        """Compiles the model to one pairwise spin problem; returns its spin
        count (ancillas included). Drops earlier answers; a refusal raises
        ModelError with the library's text and drops the earlier compile."""
        with self._lock:
            p = self._live()
            n = capi.qv_model_compile(p)
            self._gen += 1
            self._max_coupling = None
            self._compiled = n != 0
            self._n = n
            self._compiled_vars = tuple(self.variables) if n else ()
            if n == 0:
                raise ModelError(self._error(p))
            return n

    @property
    def compiled(self):
        """True after a successful compile() (until a refused one)."""
        return self._compiled

    def _need_compiled(self):
        p = self._live()
        if not self._compiled:
            raise ValueError("the model is not compiled: call compile() first")
        return p

    @property
    def caveats(self):
        """The compile's caveats, the library's texts."""
        with self._lock:
            p = self._need_compiled()
            return [_check.text(capi.qv_model_caveat, p, i) for i in range(capi.qv_model_caveats(p))]

    @property
    def ancillas(self):
        """Ancilla spins the compile added to reduce higher-order terms."""
        with self._lock:
            return int(capi.qv_model_ancillas(self._need_compiled()))

    def to_qvp(self):
        """The compiled problem as qvp text (its stage lines are the
        compile's ladder, not the one solve runs)."""
        with self._lock:
            return _check.text(capi.qv_model_qvp, self._need_compiled())

    def to_ommx(self):
        """The compiled problem as serialised ommx.v1.Instance bytes, one
        binary variable per spin, whose objective at x is the compiled energy
        at s = 2x - 1. Sim.from_ommx reads it back: its energy plus the offset
        it returns is the compiled energy of every state."""
        with self._lock:
            return _check.data(capi.qv_model_ommx, self._need_compiled())

    @property
    def ommx_constant(self):
        """The constant term of to_ommx()'s objective."""
        with self._lock:
            return capi.qv_model_ommx_constant(self._need_compiled())

    @property
    def max_coupling(self):
        """The largest |coupling| of the compiled problem (0.0 with none), read
        from the two-spin factor lines of its qvp text (`factor weight i j`:
        the weight comes first). Start solve's ladder below 1 / max_coupling
        when the couplings are large."""
        with self._lock:
            if self._max_coupling is None:
                pairs = {}
                for line in self.to_qvp().splitlines():
                    tok = line.split()
                    if len(tok) == 4 and tok[0] == "factor":
                        key = tuple(sorted(tok[2:]))
                        pairs[key] = pairs.get(key, 0.0) + float(tok[1])
                self._max_coupling = max((abs(w) for w in pairs.values()), default=0.0)
            return self._max_coupling

    # ---- solving ----------------------------------------------------------

    def solve(self, runs=1, *, beta_min=None, beta_max=None, rungs=None, sweeps=None):
        """max(runs, 1) anneals with seeds 0, 1, ...; returns the best answer
        (clean answers first, then the lowest energy). Without ladder
        arguments: the default ladder, 120 rungs from beta 0.05 to 8, 40
        sweeps. With any of them, a geometric ladder where a missing (or 0)
        argument takes that default. The ladder is in absolute beta: when the
        compiled couplings are large, start beta_min below 1 / max_coupling,
        or use solve_by. ValueError when not compiled or the ladder is
        refused (NaN or infinite beta, beta_min not below beta_max, rungs 1)."""
        runs = _check.u32(runs, "runs")
        ladder = (beta_min, beta_max, rungs, sweeps)
        with self._lock:
            p = self._need_compiled()
            if all(x is None for x in ladder):
                ok = capi.qv_model_solve(p, runs)
            else:
                b0 = _check.not_nan(0.0 if beta_min is None else beta_min, "beta_min")
                b1 = _check.not_nan(0.0 if beta_max is None else beta_max, "beta_max")
                r = _check.u32(0 if rungs is None else rungs, "rungs")
                w = _check.u32(0 if sweeps is None else sweeps, "sweeps")
                a, b = (b0 if b0 > 0 else 0.05), (b1 if b1 > 0 else 8.0)
                if not (a < b and math.isfinite(a) and math.isfinite(b)):
                    raise ValueError(f"a ladder from beta {a} to {b} is refused: it must rise and be finite")
                if r == 1:
                    raise ValueError("a ladder needs at least two rungs")
                ok = capi.qv_model_solve_with(p, runs, b0, b1, r, w)
            self._gen += 1
            if not ok:
                raise MemoryError(f"{runs} answers cannot be held")
            return self._answer_locked(p)

    def solve_by(self, method, budget=0):
        """One run by method "anneal", "tabu" (budget: moves, 0 picks 50000),
        "bls" (breakout local search, moves) or "branch" (the anneal, then
        branch and bound from its values; budget: nodes, 0 picks 20000000;
        answer.proved when it finished). Its answer becomes the only one;
        returns it. With a budget too small to finish, "branch" can return
        a worse answer than the anneal alone."""
        if method not in METHODS:
            raise ValueError(f"unknown method {method!r}; take one of {', '.join(METHODS)}")
        budget = _check.u64(budget, "budget")
        with self._lock:
            p = self._need_compiled()
            ok = capi.qv_model_solve_by(p, METHODS[method], budget)
            self._gen += 1
            self._checked(p, ok)
            return self._answer_locked(p)

    def _answer_locked(self, p):
        if capi.qv_model_tries(p) == 0:
            return None
        a = Answer.__new__(Answer)
        a._vars = self._compiled_vars
        vals = (capi.qv_model_value(p, v.index) for v in a._vars)
        a._vals = tuple(None if x == _NO_VALUE else int(x) for x in vals)
        a.feasible = bool(capi.qv_model_feasible(p))
        a.energy = capi.qv_model_energy(p)
        a.objective = capi.qv_model_objective(p) if capi.qv_model_has_objective(p) else None
        a.violations = tuple(Violation(_check.text(capi.qv_model_violation, p, i),
                                       capi.qv_model_violation_amount(p, i),
                                       bool(capi.qv_model_violation_is_hard(p, i)))
                             for i in range(capi.qv_model_violations(p)))
        a.soft_cost = capi.qv_model_soft_cost(p)
        a.cost = Cost(int(capi.qv_model_cost_samples(p)), int(capi.qv_model_cost_reads(p)),
                      int(capi.qv_model_cost_writes(p)))
        a.agreed, a.tries = int(capi.qv_model_agreed(p)), int(capi.qv_model_tries(p))
        a.proved = bool(capi.qv_model_proved(p))
        a._source, a._gen = weakref.ref(self), self._gen
        return a

    @property
    def answer(self):
        """The current answer (None before a solve, or after a compile)."""
        with self._lock:
            return self._answer_locked(self._live())

    @property
    def answers(self):
        """Number of answers of the last solve."""
        with self._lock:
            return int(capi.qv_model_answers(self._live()))

    @property
    def agreed(self):
        """Answers of the last solve that agree with the current one (same
        class, same energy); 0 without an answer."""
        with self._lock:
            return int(capi.qv_model_agreed(self._live()))

    @property
    def tries(self):
        """Answers compared for the current one; 0 without an answer."""
        with self._lock:
            return int(capi.qv_model_tries(self._live()))

    def optima(self, tol=0.0):
        """The distinct clean assignments of the last solve's answers within
        tol of the best clean energy, by energy then assignment (a negative,
        infinite or NaN tol counts as 0). Each is made the current answer in
        turn, so the last of them is current afterwards."""
        tol = _check.real(tol, "tol")
        with self._lock:
            p = self._live()
            out = []
            for i in range(capi.qv_model_optima(p, tol)):
                ok = capi.qv_model_select_optimum(p, i, tol)
                self._gen += 1
                if ok:
                    out.append(self._answer_locked(p))
            return out

    def certify(self, beta, draws, thin=1):
        """A Gibbs chain on the compiled problem at beta (seed 1, burn-in 200,
        draws draws kept every thin-th) judged by the sample certificate.
        ValueError unless compiled, beta positive and finite and draws >= 16;
        MemoryError when the draws cannot be held. The certificate describes
        the compile it was made for."""
        b = _check.real(beta, "beta")
        if not (math.isfinite(b) and b > 0):
            raise ValueError(f"beta = {b} must be positive and finite")
        draws, thin = _check.u32(draws, "draws"), _check.u32(thin, "thin")
        if draws < 16:
            raise ValueError(f"draws = {draws}: a certificate needs at least 16")
        with self._lock:
            p = self._need_compiled()
            if not capi.qv_model_certify(p, b, draws, thin):
                raise MemoryError(f"{draws} draws of {self._n} spins cannot be held")
            return ModelCertificate(
                beta=_check.unknown_none(capi.qv_model_cert_beta(p)), ess=capi.qv_model_cert_ess(p),
                tau=capi.qv_model_cert_tau(p), tv=_check.unknown_none(capi.qv_model_cert_tv(p)),
                floor=_check.unknown_none(capi.qv_model_cert_floor(p)),
                findings=tuple(_check.text(capi.qv_model_cert_finding, p, i)
                               for i in range(capi.qv_model_cert_findings(p))))

    # ---- pickling ---------------------------------------------------------

    def uncompiled(self):
        """A new Model equal to this one as declared (the same calls
        replayed), not compiled; it accepts this model's Vars."""
        with self._lock:
            self._live()
            return _replay(self._token, list(self._calls))

    def __reduce__(self):
        with self._lock:
            self._live()
            if self._compiled:
                raise TypeError("a compiled Model does not pickle: its answers and certificate "
                                "cannot be restored; send m.uncompiled() (the same model, not "
                                "compiled) and compile it where it runs")
            return (_replay, (self._token, tuple(self._calls)))

    def __repr__(self):
        if self._ptr is None:
            return "<Model closed>"
        return f"<Model {len(self.variables)} variables{' compiled' if self._compiled else ''}>"
