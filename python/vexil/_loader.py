"""Finding and loading libvexil.so.1, and binding its prototypes."""

import ctypes
import ctypes.util
import os
import pathlib
import shutil
import subprocess
import threading

from . import _cdefs
from .errors import LibraryNotFoundError

SONAME = "libvexil.so.1"
ENV_LIBRARY = "VEXIL_LIBRARY"

# python/vexil/_loader.py -> the source tree, whose build*/ folders hold builds
# (for a copy of the package elsewhere this is just a folder without builds).
_SOURCE_ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def _sanitized_build(build_dir):
    """True when the build folder's cache says it was built with a sanitizer.

    Such a library cannot be loaded into a plain interpreter: its runtime
    must come first in the process and ends the process otherwise.
    """
    try:
        text = (build_dir / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return False
    for line in text.splitlines():
        if line.startswith("VEXIL_SANITIZE:"):
            return line.partition("=")[2].strip() != ""
    return False


def build_tree_candidates(source_root=_SOURCE_ROOT):
    """Libraries of the plain builds in the source tree, newest first."""
    found = []
    for build_dir in sorted(source_root.glob("build*")):
        lib = build_dir / SONAME
        if lib.is_file() and not _sanitized_build(build_dir):
            found.append(lib)
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


def pkg_config_candidate(environ=None):
    """libvexil.so.1 in the libdir that pkg-config names for vexil, or None.

    pkg-config sees the environment given (PKG_CONFIG_PATH points it at a
    package installed under another prefix).
    """
    environ = os.environ if environ is None else environ
    tool = shutil.which("pkg-config", path=environ.get("PATH", os.defpath))
    if tool is None:
        return None
    try:
        out = subprocess.run([tool, "--variable=libdir", "vexil"], env=dict(environ), capture_output=True,
                             text=True, timeout=10, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = out.stdout.strip()
    if out.returncode != 0 or not libdir:
        return None
    lib = pathlib.Path(libdir) / SONAME
    return str(lib) if lib.is_file() else None


def candidates(path=None, environ=None, source_root=_SOURCE_ROOT):
    """The libraries to try, in order.

    An explicit path or VEXIL_LIBRARY is the only candidate: naming a library
    that cannot be loaded is an error, not a reason to take another one.
    Otherwise: the build tree's plain builds, the library pkg-config names,
    then the system's.
    """
    environ = os.environ if environ is None else environ
    if path is not None:
        return [str(path)]
    if environ.get(ENV_LIBRARY):
        return [environ[ENV_LIBRARY]]
    found = [str(p) for p in build_tree_candidates(source_root)]
    by_pkg_config = pkg_config_candidate(environ)
    if by_pkg_config is not None:
        found.append(by_pkg_config)
    system = ctypes.util.find_library("vexil")
    found.append(system if system else SONAME)
    return found


class _Missing:
    """Stands in for a function the loaded library does not export."""

    def __init__(self, name, path):
        self.__name__ = name
        self._path = path

    def __call__(self, *args, **kwargs):
        raise NotImplementedError(
            f"{self.__name__} is not exported by the loaded libvexil ({self._path}); "
            f"this build of the library does not offer it")


class Api:
    """The loaded library with every known prototype bound.

    Attributes are the C functions; a function the library does not export
    raises NotImplementedError when called, and `has(name)` tells beforehand.
    """

    def __init__(self, cdll, path):
        self.cdll = cdll
        self.path = path
        self._exported = set()
        for name, (restype, argtypes) in _cdefs.PROTOTYPES.items():
            try:
                fn = getattr(cdll, name)
            except AttributeError:
                setattr(self, name, _Missing(name, path))
                continue
            fn.restype = restype
            if argtypes is not None:
                fn.argtypes = argtypes
            setattr(self, name, fn)
            self._exported.add(name)

    def has(self, name):
        return name in self._exported

    def require(self, name):
        """Raises NotImplementedError now when the library does not export `name`."""
        if name not in self._exported:
            getattr(self, name)()

    def error_name(self, code):
        return self.vexil_error_name(int(code)).decode("ascii", "replace")


_lock = threading.Lock()
_api = None


def load(path=None):
    """Loads libvexil (once per process) and returns its Api.

    `path` (or VEXIL_LIBRARY) names the library file; otherwise the newest
    plain build of the source tree, the one pkg-config names, then the
    system's libvexil.so.1.
    Loading again with another path than the loaded one is refused.
    """
    global _api
    with _lock:
        if _api is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_api.path):
                raise LibraryNotFoundError(
                    f"libvexil is already loaded from {_api.path}; cannot load {path} as well")
            return _api
        tried = []
        for candidate in candidates(path):
            try:
                cdll = ctypes.CDLL(candidate)
            except OSError as err:
                tried.append(f"{candidate}: {err}")
                continue
            _api = Api(cdll, candidate)
            return _api
        raise LibraryNotFoundError("cannot load libvexil (set VEXIL_LIBRARY to the library file); tried "
                                   + "; ".join(tried))


def api():
    """The loaded library's Api, loading it on first use."""
    return _api if _api is not None else load()


def loaded():
    """The Api when the library is loaded, else None."""
    return _api
