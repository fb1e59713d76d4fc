#!/usr/bin/env python3
"""Lists the cameras, opens one and captures a few frames with the Python binding.

    python3 examples/capture.py [--frames N] [--camera INDEX] [--vcam SETTING] [--save FILE]

Without hardware, name virtual cameras: --vcam 1 (or VEXIL_VCAM=1 in the
environment). With --save, the distances of the frames go to a frame file
when the library can decode them.
"""

import argparse
import pathlib
import sys

# Run from the source tree without installing the package.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import vexil  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--camera", type=int, default=0, help="index in the list of cameras")
    parser.add_argument("--vcam", help="virtual cameras to use, in the syntax of VEXIL_VCAM")
    parser.add_argument("--save", help="frame file for the distances")
    args = parser.parse_args()

    with vexil.Library(console_level=vexil.LogLevel.ERR) as lib:
        if args.vcam:  # these virtual cameras in place of the bus (and of VEXIL_VCAM's)
            lib.detach_virtual_cameras()
            lib.attach_virtual_cameras(args.vcam)
        cameras = vexil.list_devices()
        print(f"{len(cameras)} camera(s)")
        for i, location in enumerate(cameras):
            print(f"  [{i}] {location}, {location.speed.name.lower()} speed")
        if not cameras:
            return 1

        with vexil.Device(cameras[args.camera]) as dev:
            print(f"product {dev.product}, identification {dev.ident_text}, "
                  f"firmware {dev.firmware_version:#06x}, driver {dev.driver_name}")
            print(f"frame rate {dev.frame_rate} fps, integration time {dev.integration_time} us")

            seen = []
            dev.on_frame = seen.append  # runs inside the frame calls, on this thread
            dev.on_error = lambda error: print(f"capture error {error.name}, detail {error.detail}")
            with dev.capture(frame_buffer=4):
                for frame in dev.frames(args.frames):
                    print(f"frame {frame.index}: format {frame.format}, {frame.width}x{frame.height}, "
                          f"{len(frame.data)} bytes")
                    if args.save:
                        save_distances(frame, args.save)
            stats = dev.stream_state()
            print(f"{len(seen)} frame(s) seen by the callback; broken {stats['frames_broken']}, "
                  f"dropped {stats['frames_dropped']}")
    return 0


def save_distances(frame, path):
    try:
        distances = frame.distance()
    except NotImplementedError as missing:
        print(f"  not saved: {missing}")
        return
    except vexil.ConversionError as error:
        print(f"  not saved: {error}")
        return
    with open(path, "ab") as f:
        vexil.save_distance(f, distances, frame.width, frame.height)


if __name__ == "__main__":
    sys.exit(main())
