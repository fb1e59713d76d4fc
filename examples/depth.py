#!/usr/bin/env python3
"""Takes one frame and shows its distances, gray image and point cloud with the Python binding.

    python3 examples/depth.py [--vcam SETTING] [--ply FILE]

Without hardware, name a virtual camera: --vcam "chip=E1,scene=box:2:0.5"
(or VEXIL_VCAM in the environment). With --ply, the points go to an ASCII
PLY file.
"""

import argparse
import pathlib
import sys

# Run from the source tree without installing the package.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import vexil  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vcam", help="virtual cameras to use, in the syntax of VEXIL_VCAM")
    parser.add_argument("--ply", help="write the point cloud to this file")
    args = parser.parse_args()

    with vexil.Library(console_level=vexil.LogLevel.ERR) as lib:
        if args.vcam:
            lib.detach_virtual_cameras()
            lib.attach_virtual_cameras(args.vcam)
        with vexil.Device() as dev:
            frame = dev.snapshot()
            depth = dev.depth(frame)      # meters, (height, width)
            gray = dev.gray(frame)        # amplitudes, (height, width)
            points = dev.points(frame)    # (n, 3) x, y, z in meters
            values = depth.ravel().tolist() if hasattr(depth, "ravel") else list(depth)
            usable = [d for d in values if 0 < d < 60]  # 65.3 and above: no valid distance
            h, w = frame.height, frame.width
            print(f"{dev.product}: frame {frame.index}, {w} x {h}")
            print(f"distance at the centre {values[(h // 2) * w + w // 2]:.3f} m, "
                  f"{len(usable)} of {len(values)} pixels valid, "
                  f"nearest {min(usable, default=0):.3f} m, farthest {max(usable, default=0):.3f} m")
            print(f"gray: largest {max(gray.ravel().tolist() if hasattr(gray, 'ravel') else gray):.1f}")
            count = len(points) if hasattr(points, "shape") else len(points) // 3
            print(f"{count} points")
            if args.ply:
                flat = points.ravel().tolist() if hasattr(points, "ravel") else list(points)
                with open(args.ply, "w") as f:
                    f.write(f"ply\nformat ascii 1.0\nelement vertex {count}\n"
                            "property float x\nproperty float y\nproperty float z\nend_header\n")
                    for i in range(count):
                        f.write(f"{flat[3 * i]:.6f} {flat[3 * i + 1]:.6f} {flat[3 * i + 2]:.6f}\n")
                print(f"wrote {args.ply}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
