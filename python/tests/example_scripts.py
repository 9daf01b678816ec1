"""The scripts of examples/python, loaded as modules or run as programs."""
import os
import subprocess
import sys
import types
from pathlib import Path

import quorvel

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
# The folder holding the quorvel under test, for child processes.
PACKAGE_PARENT = str(Path(quorvel.__file__).resolve().parents[1])


def child_env():
    """The environment with the tested package first on PYTHONPATH."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    env["MPLBACKEND"] = "Agg"
    return env


def load(name):
    """examples/python/<name>.py imported as the module <name>."""
    if name in sys.modules:
        return sys.modules[name]
    if str(EXAMPLES) not in sys.path:
        sys.path.append(str(EXAMPLES))  # the scripts import their shared _planted.py
    path = EXAMPLES / f"{name}.py"
    module = types.ModuleType(name)
    module.__file__ = str(path)
    sys.modules[name] = module
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module


def run(name, args, cwd, timeout=240):
    """Runs examples/python/<name>.py with args in cwd by this interpreter;
    the CompletedProcess."""
    return subprocess.run([sys.executable, str(EXAMPLES / f"{name}.py"), *args], cwd=cwd, env=child_env(),
                          capture_output=True, text=True, timeout=timeout)


def needs(name):
    """The modules beyond numpy that the script names in its "# needs:" line."""
    for line in (EXAMPLES / f"{name}.py").read_text().splitlines():
        if line.startswith("# needs:"):
            return [m.strip() for m in line[len("# needs:"):].split(",") if m.strip()]
    return []


def importable(module):
    """True when this interpreter can import module."""
    try:
        __import__(module)
    except ImportError:
        return False
    return True
