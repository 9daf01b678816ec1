"""Parses an ommx.v1.Instance with protobuf's own parser and evaluates its
objective at every binary assignment.

usage: evaluate.py <module dir> <instance file>

Variables are ranked by ascending id; assignment k gives the variable of rank
r the value bit r of k. Prints "variables N", "sense S", "constant C" (the sum
of every constant in the objective), one "variable <id> <kind> <lower> <upper>
<name>" line per declared variable in wire order, and then "value <v>" for
k = 0 .. 2^N - 1 (N <= 20), reals in repr form, which reads back exactly.
"""
import sys

sys.path.insert(0, sys.argv[1])
import instance_pb2  # noqa: E402

inst = instance_pb2.Instance()
with open(sys.argv[2], "rb") as f:
    inst.ParseFromString(f.read())

ids = sorted(v.id for v in inst.decision_variables)
rank = {i: r for r, i in enumerate(ids)}
print("variables", len(ids))
print("sense", inst.sense)
for v in inst.decision_variables:
    print("variable", v.id, v.kind, repr(v.bound.lower), repr(v.bound.upper),
          v.name if v.HasField("name") else "-")


def linear_parts(lin):
    return [(t.id, t.coefficient) for t in lin.terms], lin.constant


def parts(fn):
    """(constant, linear terms, quadratic terms) of a Function."""
    which = fn.WhichOneof("function")
    if which == "constant":
        return fn.constant, [], []
    if which == "linear":
        terms, c = linear_parts(fn.linear)
        return c, terms, []
    if which == "quadratic":
        q = fn.quadratic
        quad = list(zip(q.rows, q.columns, q.values))
        terms, c = linear_parts(q.linear) if q.HasField("linear") else ([], 0.0)
        return c, terms, quad
    if which == "polynomial":
        raise SystemExit("polynomial objectives are not evaluated here")
    return 0.0, [], []


constant, linear, quadratic = parts(inst.objective)
print("constant", repr(constant))
n = len(ids)
if n <= 20:
    for k in range(1 << n):
        x = {i: (k >> rank[i]) & 1 for i in ids}
        v = constant
        for i, c in linear:
            v += c * x[i]
        for i, j, c in quadratic:
            v += c * x[i] * x[j]
        print("value", repr(float(v)))
