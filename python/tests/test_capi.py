"""The binding against the header: every export bound with the header's
types, and every export reached by the package."""
import ctypes
import pathlib
import re

import pytest

import quorvel as qv
from quorvel import capi

ROOT = pathlib.Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "quorvel.h"
PACKAGE = pathlib.Path(qv.__file__).resolve().parent

# Exports no high-level name calls, each with its reason.
UNREACHED = {
    "qv_scratch": "a per-thread scratch buffer for C hosts; Python allocates its own",
    "qv_nodes": "the same count as qv_len, which Sim.n reads",
}

C_TYPES = {
    "void": None, "double": ctypes.c_double, "float": ctypes.c_float,
    "uint8_t": ctypes.c_uint8, "int8_t": ctypes.c_int8, "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32, "uint64_t": ctypes.c_uint64, "int64_t": ctypes.c_int64,
    "QvSim": capi.QvSim, "QvBuilder": capi.QvBuilder, "QvModel": capi.QvModel, "QvHubo": capi.QvHubo,
}


def header_declarations():
    """{name: (return type, [parameter types])} read from the header text,
    each type as (base name, pointer depth)."""
    text = HEADER.read_text()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    decls = {}
    for stmt in text.split(";"):
        stmt = " ".join(stmt.split())
        if "QV_API " not in stmt or "(" not in stmt:
            continue
        stmt = stmt[stmt.index("QV_API ") + len("QV_API "):]
        head, params = stmt.split("(", 1)
        params = params.rsplit(")", 1)[0]
        *ret, name = head.replace("*", " * ").split()
        def typ(words):
            words = [w for w in words if w != "const"]
            return (next(w for w in words if w != "*"), words.count("*"))
        args = []
        if params.strip() not in ("", "void"):
            for p in params.split(","):
                words = p.replace("*", " * ").split()
                args.append(typ(words[:-1]))  # the last word is the parameter's name
        decls[name] = (typ(ret), args)
    return decls


def as_ctypes(t):
    base, depth = t
    c = C_TYPES[base]
    if depth == 0:
        return c
    assert depth == 1, t
    return ctypes.c_void_p if c is None else ctypes.POINTER(c)


DECLS = header_declarations()


def test_the_header_declares_224_exports_and_capi_binds_exactly_them():
    assert len(DECLS) == 224
    assert [p[0] for p in capi.PROTOTYPES] == list(DECLS)


@pytest.mark.parametrize("name", sorted(DECLS))
def test_binding_matches_the_header(name):
    ret, args = DECLS[name]
    fn = getattr(capi, name)
    assert fn.restype == as_ctypes(ret)
    assert list(fn.argtypes) == [as_ctypes(a) for a in args]


def test_handles_of_one_type_are_refused_where_another_is_expected():
    sim = capi.qv_ising2d_new(2, 1.0, 1.0, 0)
    try:
        with pytest.raises(ctypes.ArgumentError):
            capi.qv_model_compile(sim)
        with pytest.raises(ctypes.ArgumentError):
            capi.qv_hubo_energy(sim)
    finally:
        capi.qv_free(sim)


def test_every_export_is_reached_by_the_package():
    used = set()
    for path in PACKAGE.glob("*.py"):
        if path.name == "capi.py":
            continue
        used |= set(re.findall(r"\bcapi\.(qv_\w+)", path.read_text()))
    missing = sorted(set(DECLS) - used - set(UNREACHED))
    assert missing == []
    assert set(UNREACHED) <= set(DECLS)
    assert used <= set(DECLS)
