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

    def test_depth_example_decodes_a_box(self):
        if not vexil.load_library().has("vexil_frame_get_distance"):
            self.fail("the loaded libvexil does not export vexil_frame_get_distance")
        with support.scratch_dir() as scratch:
            out = support.run_python([str(support.SOURCE_DIR / "examples" / "depth.py"), "--vcam",
                                      "chip=E1,scene=box:2:0.5", "--ply", str(scratch / "box.ply")])
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            points = int(re.search(r"^(\d+) points$", out.stdout, re.M).group(1))
            lines = (scratch / "box.ply").read_text().splitlines()
        self.assertGreater(points, 0)
        self.assertIn(f"element vertex {points}", lines)
        self.assertEqual(len(lines) - lines.index("end_header") - 1, points)
        # The top of the cube (1.5 m) is nearer than the floor around it (2 m and more).
        near, far = (float(v) for v in re.search(r"nearest ([\d.]+) m, farthest ([\d.]+) m", out.stdout).groups())
        self.assertLess(near, 1.6)
        self.assertGreater(far, 2.0)


if __name__ == "__main__":
    unittest.main()
