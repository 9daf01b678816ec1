#!/usr/bin/env python3
"""Writes quorvel/capi.py from include/quorvel.h.

The binding is kept in the tree; tests/test_capi.py parses the header again
and fails on any difference, so the two cannot drift. Run this after changing
the header:

    /usr/bin/python3 python/tools/gen_capi.py include/quorvel.h python/quorvel/capi.py
"""
import re
import sys

# C spelling -> the name of the ctypes type in capi.py
SCALARS = {
    "void": "None",
    "double": "c_double",
    "float": "c_float",
    "uint8_t": "c_uint8",
    "int8_t": "c_int8",
    "uint32_t": "c_uint32",
    "int32_t": "c_int32",
    "uint64_t": "c_uint64",
    "int64_t": "c_int64",
}
HANDLES = ("QvSim", "QvBuilder", "QvModel", "QvHubo")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def ctype(decl):
    """The ctypes spelling of one C type (a parameter without its name)."""
    decl = " ".join(decl.replace("*", " * ").split())
    stars = decl.count("*")
    base = decl.replace("*", "").replace("const", "").split()
    if len(base) != 1 or stars > 1:
        raise ValueError(f"unsupported C type {decl!r}")
    base = base[0]
    if base in HANDLES:
        if stars != 1:
            raise ValueError(f"handle {base} passed by value")
        return f"POINTER({base})"
    if base not in SCALARS:
        raise ValueError(f"unsupported C type {decl!r}")
    if stars == 0:
        return SCALARS[base]
    if base == "void":
        return "c_void_p"
    return f"POINTER({SCALARS[base]})"


def parse(header_text):
    """[(name, restype, [argtypes])] of every QV_API declaration, in header order."""
    text = strip_comments(header_text)
    out = []
    for m in re.finditer(r"QV_API\s+([^;]*?)\b(qv_\w+)\s*\(([^)]*)\)\s*;", text, flags=re.S):
        ret, name, params = m.group(1), m.group(2), m.group(3)
        params = " ".join(params.split())
        args = []
        if params not in ("", "void"):
            for p in params.split(","):
                p = p.strip()
                # drop the parameter name: the last identifier not part of the type
                pm = re.match(r"(.*?)(\b[A-Za-z_]\w*)$", p)
                if pm is None or pm.group(1).strip() == "":
                    raise ValueError(f"{name}: cannot read parameter {p!r}")
                args.append(ctype(pm.group(1)))
        out.append((name, ctype(ret), args))
    return out


def render(protos):
    lines = [
        '"""The C interface of libquorvel, one ctypes binding per export.',
        "",
        "Generated from include/quorvel.h by python/tools/gen_capi.py; a test",
        "parses the header and fails on any difference. Every function here is",
        "the C export itself: handles are typed pointers (a QvSim pointer is",
        "refused where a QvModel pointer is expected), but integers wrap as",
        "ctypes wraps them and a freed handle is not detected. The classes of",
        "the package check all of that before they call in.",
        '"""',
        "from ctypes import (POINTER, Structure, c_double, c_float, c_int8, c_int32,",
        "                    c_int64, c_uint8, c_uint32, c_uint64, c_void_p)",
        "",
        "from ._loader import load_library",
        "",
        "",
    ]
    for h in HANDLES:
        lines += [f"class {h}(Structure):", f'    """Opaque handle {h}."""', "", ""]
    lines.append("# (name, restype, argtypes) in header order.")
    lines.append("PROTOTYPES = [")
    for name, ret, args in protos:
        lines.append(f"    ({name!r}, {ret}, [{', '.join(args)}]),")
    lines += [
        "]",
        "",
        "lib = load_library()",
        "",
        "for _name, _restype, _argtypes in PROTOTYPES:",
        "    _fn = getattr(lib, _name)",
        "    _fn.restype = _restype",
        "    _fn.argtypes = _argtypes",
        "    globals()[_name] = _fn",
        "del _name, _restype, _argtypes, _fn",
        "",
        "__all__ = [p[0] for p in PROTOTYPES] + " + repr(list(HANDLES)) + ' + ["PROTOTYPES", "lib"]',
        "",
    ]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: gen_capi.py HEADER OUTPUT")
    with open(argv[1], encoding="utf-8") as f:
        protos = parse(f.read())
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(render(protos))
    print(f"{len(protos)} exports written to {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
