"""Frame output through the binding: conversions, point clouds, colours, frame files, filters.

Each group runs when the loaded library exports its calls; otherwise the
binding must say so with NotImplementedError.
"""

import array
import functools
import os
import unittest

import vexil
from vexil import _buffers

from . import support

OUTPUT_CALLS = {
    "distance": "vexil_frame_get_distance",
    "point_cloud": "vexil_depth_to_pcl",
    "colorize": "vexil_cmap_float",
    "Colormap": "vx_cmap_init",
    "save_distance": "vexil_frame_save_distance",
    "load_distance": "vexil_frame_load_distance",
}


def flat(values):
    """Any result array as a flat list of Python numbers."""
    return [float(v) for v in (values.ravel() if _buffers.have_numpy() else values)]


def exported(name):
    return vexil.load_library().has(name)


def needs(name):
    """Fails the test at once when the loaded library does not export `name`."""
    def wrap(test):
        @functools.wraps(test)
        def run(self, *args):
            if not exported(name):
                self.fail(f"the loaded libvexil does not export {name}")
            return test(self, *args)
        return run
    return wrap


class MissingCalls(support.LibraryCase):
    def test_calls_the_library_lacks_raise_not_implemented(self):
        missing = {py: c for py, c in OUTPUT_CALLS.items() if not exported(c)}
        if not missing:
            self.skipTest("the loaded libvexil exports every output call")
        attempts = {
            "distance": lambda: vexil.distance(vexil.Frame(vexil.FrameInfo(8, 2, 0, 2, 1, 4), bytes(8), None)),
            "point_cloud": lambda: vexil.point_cloud([1.0], 1, 1, vexil.CameraParams(0, 0, 1, 1)),
            "colorize": lambda: vexil.colorize([1.0], 0, 2),
            "Colormap": lambda: vexil.Colormap(8),
            "save_distance": lambda: vexil.save_distance(-1, [1.0], 1, 1),
            "load_distance": lambda: vexil.load_distance(-1),
        }
        for py, c in missing.items():
            with self.subTest(call=py), self.assertRaisesRegex(NotImplementedError, c):
                attempts[py]()


class Conversions(support.CameraCase):
    SETTING = "chip=T0;chip=E1"

    @needs("vexil_frame_get_distance")
    def test_frame_decodes_to_one_float_per_pixel(self):
        with vexil.Device(self.locations[0]) as dev:
            frame = dev.snapshot()
            for convert in (vexil.distance, vexil.gray, vexil.Frame.distance):
                with self.subTest(convert=convert.__qualname__):
                    image = convert(frame)
                    if _buffers.have_numpy():
                        self.assertEqual((image.shape, str(image.dtype)), ((240, 320), "float32"))
                    else:
                        self.assertEqual((len(image), image.typecode), (320 * 240, "f"))

    @needs("vexil_frame_get_distance")
    def test_epc_frame_decodes_and_a_frame_without_size_is_refused(self):
        with vexil.Device(self.locations[1]) as dev:
            frame = dev.snapshot()
            image = vexil.distance(frame)
            values = flat(image)
            self.assertEqual(len(values), 320 * 240)
            self.assertTrue(all(0.0 <= v < 70.0 for v in values))
            undescribed = vexil.Frame(frame.info._replace(width=0, height=0), frame.data, dev)
            with self.assertRaisesRegex(vexil.ConversionError, "no size"):
                vexil.distance(undescribed)
        with self.assertRaises(vexil.DeviceClosedError):
            vexil.distance(frame)

    @needs("vexil_frame_get_distance")
    def test_frame_claiming_more_than_the_library_handles_is_refused_before_allocating(self):
        with vexil.Device(self.locations[0]) as dev:
            frame = dev.snapshot()
            claims = [("larger than any", frame.info._replace(width=2 ** 31, height=2), frame.data),
                      ("larger than any", frame.info._replace(width=4097, height=4096), frame.data),
                      ("holds 100 bytes", frame.info, frame.data[:100])]
            for message, info, data in claims:
                with self.subTest(message=message, width=info.width):
                    with self.assertRaisesRegex(vexil.ConversionError, message):
                        vexil.distance(vexil.Frame(info, data, dev))

    @needs("vexil_filter_enable")
    def test_filters_of_a_driver_without_filters(self):
        with vexil.Device(self.locations[0]) as dev:
            with self.assertRaisesRegex(vexil.DeviceError, "no filters"):
                dev.enable_filter(vexil.Filter.MIN_AMPLITUDE, 40)
            with self.assertRaises(vexil.DeviceError):
                dev.disable_filter(vexil.Filter.MIN_AMPLITUDE)
            for filter_id, value in ((vexil.Filter.HDR, 1), (vexil.Filter.AUTO_INTG, None)):
                self.assertRaises(TypeError, dev.enable_filter, filter_id, value)


class DeviceImages(support.CameraCase):
    """Device.depth / gray / points on a camera looking down at a box (top 1.5 m) on the floor (2 m)."""

    SETTING = "chip=E1,scene=box:2:0.5"

    @needs("vexil_frame_get_distance")
    def test_depth_gray_and_points_of_one_frame_agree(self):
        with vexil.Device(self.locations[0]) as dev:
            frame = dev.snapshot()
            depth, gray, points = dev.depth(frame), dev.gray(frame), dev.points(frame)
            usable = [d for d in flat(depth) if 0 < d < 60]
            if _buffers.have_numpy():
                self.assertEqual((depth.shape, str(depth.dtype)), ((240, 320), "float32"))
                self.assertEqual((gray.shape, str(gray.dtype)), ((240, 320), "float32"))
                self.assertEqual((points.shape, str(points.dtype)), ((len(usable), 3), "float32"))
            else:
                self.assertEqual(len(points), 3 * len(usable))
            at = lambda image, x, y: flat(image)[y * 320 + x]
            # The floor is in view everywhere: every pixel measures something;
            # the cube's top is half a metre nearer than the floor beside it,
            # and brighter.
            self.assertGreater(len(usable), 0.9 * 320 * 240)
            self.assertAlmostEqual(at(depth, 160, 110), 1.5, delta=0.1)
            self.assertAlmostEqual(at(depth, 100, 110), 2.04, delta=0.1)
            self.assertGreater(at(gray, 160, 110), at(gray, 100, 110))
            z = flat(points)[2::3]
            self.assertTrue(1.3 < min(z) and max(z) < 2.6, (min(z), max(z)))
            # Without a frame each call takes one of its own.
            self.assertEqual(len(flat(dev.depth())), 320 * 240)

    def test_a_frame_of_another_device_is_refused(self):
        with vexil.Device(self.locations[0]) as dev:
            frame = vexil.Frame(vexil.FrameInfo(8, 2, 0, 2, 1, 4), bytes(8), object())
            for call in (dev.depth, dev.gray, dev.points):
                with self.subTest(call=call.__name__):
                    self.assertRaisesRegex(ValueError, "another device", call, frame)


class PointsAndColours(support.LibraryCase):
    @needs("vexil_depth_to_pcl")
    def test_points_skip_invalid_pixels(self):
        image = [1.0, 65.3, 2.0, 1.5, 0.0, 1.25]
        points = vexil.point_cloud(image, 3, 2, vexil.CameraParams(cx=1, cy=0.5, fx=100, fy=100))
        coords = flat(points)
        self.assertEqual(len(coords), 4 * 3)
        if _buffers.have_numpy():
            self.assertEqual(points.shape, (4, 3))
            shaped = vexil.point_cloud(_buffers.numpy.array(image, dtype="float32").reshape(2, 3),
                                       camera=vexil.CameraParams(cx=1, cy=0.5, fx=100, fy=100))
            self.assertEqual(flat(shaped), coords)
        with self.assertRaises(ValueError):
            vexil.point_cloud(image, 4, 2, vexil.CameraParams(1, 1, 1, 1))

    @needs("vexil_cmap_float")
    def test_colour_formats_agree(self):
        distances = array.array("f", [0.5, 1.0, 65.3, 2.0])
        rgb = [int(v) for v in flat(vexil.colorize(distances, 0, 3, vexil.CmapFormat.RGB))]
        bgr = [int(v) for v in flat(vexil.colorize(distances, 0, 3, vexil.CmapFormat.BGR))]
        packed = [int(v) for v in flat(vexil.colorize(distances, 0, 3, vexil.CmapFormat.PACKED))]
        self.assertEqual(len(rgb), 12)
        for i, colour in enumerate(packed):
            r, g, b = rgb[3 * i:3 * i + 3]
            self.assertEqual(colour, r | g << 8 | b << 16)
            self.assertEqual(bgr[3 * i:3 * i + 3], [b, g, r])
        self.assertEqual(packed[2], 0)  # 65.3 m marks a pixel without distance: black

    @needs("vx_cmap_init")
    def test_own_colormap(self):
        with vexil.Colormap(8) as cmap:
            cmap.set_range(0, 8)
            self.assertEqual(cmap.range, (0, 8))
            self.assertEqual(len(cmap.table()), 8)
            self.assertEqual((cmap.color(65400), cmap.gray(65500)), (0x8000FF, 0xFF0EA9))
        with self.assertRaises(ValueError):
            cmap.color(1)


class FrameFiles(support.LibraryCase):
    FIRST = [0.5, 1.0, 1.5, 2.0, 2.5, 3.0]
    SECOND = [4.0, 3.5, 3.0, 2.5, 2.0, 1.5]

    @needs("vexil_frame_save_distance")
    def test_frames_append_and_read_back_through_a_buffered_file(self):
        header = b"VX_DIST,F32,3,2\n"
        with open("d.vxf", "w+b") as f:
            f.write(b"")  # a buffered file object: the binding keeps it in step with the descriptor
            vexil.save_distance(f, self.FIRST, 3, 2)
            vexil.save_distance(f, self.SECOND, 3, 2)
            self.assertEqual(f.tell(), len(header) + 2 * 6 * 4)
            f.seek(0)
            for expected in (self.FIRST, self.SECOND):
                values, width, height = vexil.load_distance(f)
                self.assertEqual((flat(values), width, height), (expected, 3, 2))
            with self.assertRaises(vexil.ConversionError):
                vexil.load_distance(f)
        self.assertEqual(open("d.vxf", "rb").read(len(header)), header)

    @needs("vexil_frame_save_gray")
    def test_descriptor_and_kinds(self):
        fd = os.open("g.vxf", os.O_RDWR | os.O_CREAT | os.O_TRUNC)
        self.addCleanup(os.close, fd)
        vexil.save_gray(fd, [10.0, 300.7], 2, 1, vexil.FrameFormat.U8)
        os.lseek(fd, 0, os.SEEK_SET)
        with self.assertRaises(vexil.ConversionError):
            vexil.load_distance(fd)  # a gray file is not a distance file
        os.lseek(fd, 0, os.SEEK_SET)
        values, width, height = vexil.load_gray(fd)
        self.assertEqual((flat(values), width, height), ([10.0, 44.0], 2, 1))
        with self.assertRaises(vexil.ConversionError):
            vexil.save_distance(fd, [1.0], 1, 1, vexil.FrameFormat.U8)
        with open("t.txt", "w") as text, self.assertRaises(TypeError):
            vexil.save_gray(text, [1.0], 1, 1)


if __name__ == "__main__":
    unittest.main()
