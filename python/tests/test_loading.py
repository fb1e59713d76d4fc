"""Finding libvexil, and what happens to functions a library does not export."""

import ctypes
import os
import pathlib
import shutil
import tempfile
import textwrap
import unittest
from unittest import mock

import vexil
from vexil import _cdefs, _loader

from . import support


class Candidates(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))

    def make_build(self, name, mtime, sanitize=""):
        folder = self.root / name
        folder.mkdir()
        (folder / "CMakeCache.txt").write_text(
            f"CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nVEXIL_SANITIZE:STRING={sanitize}\n")
        lib = folder / _loader.SONAME
        lib.write_bytes(b"")
        os.utime(lib, (mtime, mtime))
        return str(lib)

    def test_named_library_is_the_only_candidate(self):
        self.make_build("build", 100)
        self.assertEqual(_loader.candidates("/x/libvexil.so.1", environ={"VEXIL_LIBRARY": "/y"}, source_root=self.root),
                         ["/x/libvexil.so.1"])
        self.assertEqual(_loader.candidates(environ={"VEXIL_LIBRARY": "/y/lib.so"}, source_root=self.root),
                         ["/y/lib.so"])

    def test_build_tree_plain_builds_newest_first_then_the_system(self):
        older = self.make_build("build-rel", 100)
        newer = self.make_build("build-dbg", 200)
        self.make_build("build-asan", 300, sanitize="address")
        self.make_build("build-tsan", 400, sanitize="thread")
        (self.root / "build-empty").mkdir()
        found = _loader.candidates(environ={}, source_root=self.root)
        self.assertEqual(found[:2], [newer, older])
        self.assertEqual(len(found), 3)
        self.assertIn("vexil", found[2])

    @unittest.skipUnless(shutil.which("pkg-config"), "pkg-config is not installed")
    def test_pkg_config_names_an_installed_library_before_the_system(self):
        pc_dir = self.root / "pc"
        pc_dir.mkdir()
        def pc_names(libdir):
            (pc_dir / "vexil.pc").write_text(f"libdir={libdir}\nName: vexil\nDescription: x\nVersion: 1\n")

        pc_names(self.root / "lib")
        (self.root / "lib").mkdir()
        (self.root / "lib" / _loader.SONAME).write_bytes(b"")
        env = {"PATH": os.environ.get("PATH", os.defpath), "PKG_CONFIG_PATH": str(pc_dir)}
        found = _loader.candidates(environ=env, source_root=self.root)
        self.assertEqual(found[0], str(self.root / "lib" / _loader.SONAME))
        self.assertEqual(len(found), 2)
        # A libdir without the library is no candidate.
        pc_names(self.root / "nothing")
        self.assertEqual(len(_loader.candidates(environ=env, source_root=self.root)), 1)


class Loading(unittest.TestCase):
    def test_import_does_not_load_and_a_bad_named_library_fails_clearly(self):
        script = textwrap.dedent("""
            import vexil
            print("loaded at import:", vexil._loader.loaded())
            try:
                vexil.load_library()
            except vexil.LibraryNotFoundError as err:
                print("error:", isinstance(err, OSError), err)
        """)
        out = support.run_python(["-c", script], env={"VEXIL_LIBRARY": "/no/such/libvexil.so.1"})
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("loaded at import: None", out.stdout)
        self.assertIn("error: True cannot load libvexil", out.stdout)
        self.assertIn("/no/such/libvexil.so.1", out.stdout)

    def test_loading_another_library_once_loaded_is_refused(self):
        api = vexil.load_library()
        self.assertIs(vexil.load_library(api.path), api)
        with self.assertRaises(vexil.LibraryNotFoundError):
            vexil.load_library("/elsewhere/libvexil.so.1")

    def test_missing_function_raises_not_implemented_with_its_name(self):
        real = vexil.load_library()
        table = dict(_cdefs.PROTOTYPES, vexil_not_in_any_build=(ctypes.c_int, [ctypes.c_int]))
        with mock.patch.object(_cdefs, "PROTOTYPES", table):
            api = _loader.Api(real.cdll, real.path)
        self.assertTrue(api.has("vexil_error_name"))
        self.assertFalse(api.has("vexil_not_in_any_build"))
        with self.assertRaisesRegex(NotImplementedError, "vexil_not_in_any_build is not exported"):
            api.vexil_not_in_any_build(1)
        self.assertEqual(api.error_name(-7), "VEXIL_ERR_CAP_STALL")


if __name__ == "__main__":
    unittest.main()
