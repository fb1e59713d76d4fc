"""The ctypes mirror against vexil.h: record layouts as the C compiler sees them, prototypes, constants."""

import ctypes
import subprocess
import tempfile
import unittest

from vexil import _cdefs

from . import header, support


def describe_ctype(ct):
    """A ctypes type in the notation of header.Header.describe."""
    if ct is None:
        return "void"
    if ct is ctypes.c_char_p:
        return "ptr:char"
    if ct is ctypes.c_void_p:
        return "ptr:void"
    if isinstance(ct, type) and issubclass(ct, ctypes._CFuncPtr):
        return "fnptr"
    if isinstance(ct, type) and issubclass(ct, ctypes._Pointer):
        return "ptr:" + describe_ctype(ct._type_)
    if isinstance(ct, type) and issubclass(ct, _cdefs._Record):
        return ct.c_name
    if ct is ctypes.c_char:
        return "char"
    if ct in (ctypes.c_float, ctypes.c_double):
        return ct.__name__[2:]
    signed = ct(-1).value < 0
    return f"{'' if signed else 'u'}int{8 * ctypes.sizeof(ct)}"


class HeaderMatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        path = support.include_dir() / "vexil.h"
        if not path.is_file():
            raise unittest.SkipTest(f"no vexil.h at {path} (set VEXIL_INCLUDE_DIR)")
        cls.header_path = path
        cls.header = header.Header(path.read_text())

    def test_prototypes_match_the_header(self):
        compared = 0
        for name, (restype, argtypes) in _cdefs.PROTOTYPES.items():
            if name not in self.header.functions:
                continue  # a module that has not landed in this header yet
            want_ret, want_args = self.header.functions[name]
            with self.subTest(function=name):
                self.assertEqual(describe_ctype(restype), want_ret)
                if want_args is None or argtypes is None:
                    self.assertEqual(argtypes, want_args, "variadic in one and not the other")
                else:
                    self.assertEqual([describe_ctype(a) for a in argtypes], want_args)
            compared += 1
        self.assertGreater(compared, 50)

    def test_constants_match_the_header(self):
        mirrored = {name: getattr(_cdefs, name) for name in _cdefs.__all__ if isinstance(getattr(_cdefs, name), int)}
        common = sorted(set(mirrored) & set(self.header.defines))
        self.assertGreater(len(common), 20)
        for name in common:
            self.assertEqual(mirrored[name], self.header.defines[name], name)
        self.assertIn(f'#define VEXIL_VERSION_STRING "{_cdefs.VEXIL_VERSION_STRING}"', self.header.code)

    def test_layouts_match_the_c_compiler(self):
        cc = support.c_compiler()
        if cc is None:
            self.skipTest("no C compiler to lay out the records")
        records = [r for r in _cdefs.RECORDS if r.c_name in self.header.records]
        self.assertGreaterEqual(len(records), 12)
        lines = ["#include <stddef.h>", "#include <stdio.h>", "#include <vexil.h>", "int main(void) {"]
        expected = []
        for r in records:
            lines.append(f'  printf("{r.c_name} %zu\\n", sizeof({r.c_name}));')
            expected.append(f"{r.c_name} {ctypes.sizeof(r)}")
            for field, _ in r._fields_:
                lines.append(f'  printf("{r.c_name}.{field} %zu\\n", offsetof({r.c_name}, {field}));')
                expected.append(f"{r.c_name}.{field} {getattr(r, field).offset}")
        lines += ["  return 0;", "}"]
        with tempfile.TemporaryDirectory() as tmp:
            src, exe = f"{tmp}/probe.c", f"{tmp}/probe"
            with open(src, "w") as f:
                f.write("\n".join(lines) + "\n")
            subprocess.run([cc, "-std=c11", f"-I{support.include_dir()}", src, "-o", exe], check=True)
            actual = subprocess.run([exe], check=True, capture_output=True, text=True).stdout.split("\n")[:-1]
        self.assertEqual(actual, expected)


class ImportCheck(unittest.TestCase):
    def test_import_time_check_names_a_wrong_record(self):
        class Short(ctypes.Structure):
            c_name = "vexil_param_t"
            _fields_ = [("param_id", ctypes.c_uint32), ("param_val_len", ctypes.c_uint16)]

        saved = _cdefs.LAYOUT
        _cdefs.LAYOUT = ((Short, 24, {"param_val_len": 4}),)
        try:
            self.assertEqual(_cdefs.layout_faults(), ["sizeof(vexil_param_t) is 8, expected 24"])
        finally:
            _cdefs.LAYOUT = saved


if __name__ == "__main__":
    unittest.main()
