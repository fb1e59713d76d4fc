"""Fixtures of the binding's tests: scratch folders, started libraries, virtual cameras."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

import vexil

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
SOURCE_DIR = PYTHON_DIR.parent


def include_dir():
    return pathlib.Path(os.environ.get("VEXIL_INCLUDE_DIR", SOURCE_DIR / "include"))


def c_compiler():
    return os.environ.get("VEXIL_CC") or shutil.which("cc")


@contextlib.contextmanager
def scratch_dir():
    """A temporary working folder: the library writes its log files and data folders there."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vexil-py-") as path:
        os.chdir(path)
        try:
            yield pathlib.Path(path)
        finally:
            os.chdir(old)


class LibraryCase(unittest.TestCase):
    """Runs each test in a scratch folder with the library started (console quiet)."""

    def setUp(self):
        self.scratch = self.enterContext(scratch_dir())
        self.lib = self.enterContext(vexil.Library("test.log", console_level=vexil.LogLevel.OFF))

    def log_text(self):
        return (self.scratch / "test.log").read_text(errors="replace")


class CameraCase(LibraryCase):
    """LibraryCase with the virtual cameras of `SETTING` in place of the bus."""

    SETTING = "1"

    def setUp(self):
        super().setUp()
        if not self.lib.api.has("vexil_vcam_attach"):
            self.fail("the loaded libvexil does not export vexil_vcam_attach")
        self.lib.detach_virtual_cameras()
        self.addCleanup(lambda: self.lib.started and self.lib.detach_virtual_cameras())
        self.lib.attach_virtual_cameras(self.SETTING)
        self.locations = vexil.list_devices()
        if not self.locations:
            self.fail(f"vexil_dev_list finds no virtual camera for {self.SETTING!r}")

    def open_device(self, location=None, **kwargs):
        dev = vexil.Device(location, **kwargs).open()
        self.addCleanup(dev.close)
        return dev


def _python_env(env):
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env["PYTHONPATH"] = os.pathsep.join([str(PYTHON_DIR), full_env.get("PYTHONPATH", "")])
    return full_env


def run_python(args, *, env=None, timeout=120):
    """Runs a Python program with this package importable; returns the CompletedProcess."""
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=_python_env(env),
                          timeout=timeout)


def start_python(args, *, env=None):
    """Starts a Python program with this package importable; its output is piped, line-buffered text."""
    return subprocess.Popen([sys.executable, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            bufsize=1, env=_python_env(env))
