"""Finds and loads the shared library libquorvel (quorvel.dll on Windows).

Looked for, in order: beside this package's files (the build tree and a pip
install put it there), then in the library folder of an installed prefix
(written into _location.py by `cmake --install`), then by the system's own
loader. A failure names every place that was tried.
"""
import ctypes
import ctypes.util
import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent

if sys.platform == "win32":
    NAMES = ("quorvel.dll",)
    HOST_NAMES = ("qvhost.dll",)
elif sys.platform == "darwin":
    NAMES = ("libquorvel.dylib", "libquorvel.0.dylib")
    HOST_NAMES = ("libqvhost.dylib",)
else:
    NAMES = ("libquorvel.so.0", "libquorvel.so")
    HOST_NAMES = ("libqvhost.so",)


def _folders():
    folders = [_HERE]
    try:
        from ._location import LIBRARY_DIR  # written at install time
    except ImportError:
        LIBRARY_DIR = None
    if LIBRARY_DIR:
        d = Path(LIBRARY_DIR)
        folders.append(d if d.is_absolute() else (_HERE / d).resolve())
    return folders


def _open(path):
    if sys.platform == "win32":
        # Resolve the DLL's own imports from its folder, not the current one.
        return ctypes.CDLL(str(path), winmode=0x00000100 | 0x00001000)
    return ctypes.CDLL(str(path))


def _find(names, what, system_name):
    tried = []
    for folder in _folders():
        for name in names:
            path = folder / name
            tried.append(str(path))
            if path.is_file():
                return _open(path)
    if system_name:
        found = ctypes.util.find_library(system_name)
        tried.append(f"the system loader's {system_name!r}")
        if found:
            try:
                return ctypes.CDLL(found)
            except OSError:
                pass
    raise ImportError(f"quorvel: {what} not found; looked for " + ", ".join(tried))


def load_library():
    """The loaded libquorvel (a ctypes.CDLL)."""
    return _find(NAMES, "the shared library libquorvel", "quorvel")


def load_host():
    """The package's helper library (loops over the exports in C), or None."""
    try:
        return _find(HOST_NAMES, "the helper library qvhost", None)
    except (ImportError, OSError):
        return None
