"""The Python example runs on a virtual camera."""

import re
import unittest

import vexil

from . import support


class Example(unittest.TestCase):
    def test_capture_example_takes_its_frames(self):
        if not vexil.load_library().has("vexil_vcam_attach"):
            self.fail("the loaded libvexil does not export vexil_vcam_attach")
        with support.scratch_dir() as scratch:
            out = support.run_python([str(support.SOURCE_DIR / "examples" / "capture.py"), "--vcam", "chip=T0",
                                      "--frames", "3", "--save", str(scratch / "d.vxf")])
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("product VX660-T0-1.3.5", out.stdout)
        self.assertEqual(len(re.findall(r"^frame \d+: format 2, 320x240, 614400 bytes$", out.stdout, re.M)), 3)
        self.assertIn("3 frame(s) seen by the callback; broken 0, dropped 0", out.stdout)


if __name__ == "__main__":
    unittest.main()
