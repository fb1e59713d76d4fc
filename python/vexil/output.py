"""Frame output: distances and gray images, point clouds, colours, frame files.

Every result is an array the library wrote into directly: a numpy array
when numpy is importable (images shaped (height, width), points (n, 3)),
otherwise a flat array.array.
"""

import contextlib
import ctypes
import dataclasses
import io
import os

from . import _buffers, _cdefs, _loader
from ._closeable import Closeable
from ._library import active_library
from .errors import ConversionError, DeviceClosedError


CmapFormat = _cdefs.constants_enum("CmapFormat", "VEXIL_CMAP_", "RGB PACKED BGR", __name__)
FrameFormat = _cdefs.constants_enum("FrameFormat", "VEXIL_FRAME_", "F32 U32 U16 U8", __name__)


@dataclasses.dataclass
class CameraParams:
    """Pinhole intrinsics (vexil_cam_param_t): principal point, focal lengths in pixels, distance scale."""
    cx: float
    cy: float
    fx: float
    fy: float
    scale: float = 1.0

    def to_record(self):
        return _cdefs.VexilCamParam(self.cx, self.cy, self.fx, self.fy, self.scale)


def _open_record(device, call):
    if device is None or not device.is_open:
        raise DeviceClosedError(f"{call}: needs an open device", call=call)
    return ctypes.byref(device.record)


# ---- frame conversion
def _decode(call, frame, device):
    _loader.api().require(call)
    device = device if device is not None else frame.device
    dev = _open_record(device, call)
    info = frame.info
    count = info.width * info.height
    if count <= 0:
        raise ConversionError(f"{call}: the frame has no size (its driver could not describe it)", call=call)
    # What the library would refuse is refused before the result is allocated.
    if count > _cdefs.VEXIL_FRAME_MAX_SAMPLES:
        raise ConversionError(f"{call}: a {info.width} x {info.height} frame is larger than any the library handles "
                              f"({_cdefs.VEXIL_FRAME_MAX_SAMPLES} pixels)", call=call)
    if len(frame.data) < info.size:
        raise ConversionError(f"{call}: the frame holds {len(frame.data)} bytes, its description says {info.size}",
                              call=call)
    out, ptr = _buffers.output("f", count)
    raw, raw_len = _buffers.raw_bytes(frame.data)
    rec = info.to_record()
    written = getattr(device._library.api, call)(dev, ptr, count, raw, raw_len, ctypes.byref(rec))
    if written <= 0:
        raise ConversionError(f"{call}: the driver could not decode frame {info.index} (see the library's log)",
                              call=call)
    return _buffers.finish(out, written, (info.height, info.width))


def distance(frame, *, device=None):
    """The frame's distances in meters (vexil_frame_get_distance); codes of 65.3 and above mark invalid pixels."""
    return _decode("vexil_frame_get_distance", frame, device)


def gray(frame, *, device=None):
    """The frame's gray (amplitude) values (vexil_frame_get_gray)."""
    return _decode("vexil_frame_get_gray", frame, device)


# ---- point clouds
def _image(distances, width, height):
    data = _buffers.floats(distances)
    if width is None or height is None:
        if data.shape is None or len(data.shape) != 2:
            raise ValueError("give width and height, or a 2-D numpy array")
        height, width = data.shape
    if width <= 0 or height <= 0 or data.count < width * height:
        raise ValueError(f"{data.count} distances do not fill a {width} x {height} image")
    return data, int(width), int(height)


def point_cloud(distances, width=None, height=None, camera=None, *, device=None, with_distance=False,
                pseudo_color=False):
    """Points of a distance image: (n, 3) x, y, z, or (n, 4) with `with_distance`.

    Without a device `camera` (CameraParams) is required (vexil_depth_to_pcl);
    with one, `camera` None takes the driver's lens parameters
    (vexil_frame_get_pcl / vexil_frame_get_pcl_xyzd; `pseudo_color` puts the
    shared colormap's colour in the fourth value).
    """
    _loader.api().require("vexil_depth_to_pcl" if device is None else
                          "vexil_frame_get_pcl_xyzd" if with_distance else "vexil_frame_get_pcl")
    data, width, height = _image(distances, width, height)
    per_point = 4 if with_distance else 3
    capacity = width * height * per_point
    out, ptr = _buffers.output("f", capacity)
    cam = ctypes.byref(camera.to_record()) if camera is not None else None
    if device is None:
        if camera is None or with_distance:
            raise ValueError("without a device, give `camera` (and no `with_distance`)")
        points = _loader.api().vexil_depth_to_pcl(ptr, capacity, data.ptr, height, width, cam)
        call = "vexil_depth_to_pcl"
    elif with_distance:
        call = "vexil_frame_get_pcl_xyzd"
        points = device._library.api.vexil_frame_get_pcl_xyzd(_open_record(device, call), ptr, capacity, data.ptr,
                                                              data.count, width, height, int(bool(pseudo_color)),
                                                              cam)
    else:
        call = "vexil_frame_get_pcl"
        points = device._library.api.vexil_frame_get_pcl(_open_record(device, call), ptr, capacity, data.ptr,
                                                         data.count, width, height, cam)
    if points < 0:
        raise ConversionError(f"{call} failed ({points})", call=call, code=points)
    return _buffers.finish(out, points * per_point, (points, per_point))


# ---- colours
def colorize(distances, min_m, max_m, format=CmapFormat.RGB):
    """Colours distances (meters) over `min_m`..`max_m` with the library's shared colormap.

    RGB/BGR give 3 bytes per pixel ((n, 3) uint8 with numpy), PACKED one
    32-bit colour per pixel (red in bits 0-7).
    """
    api = active_library().api
    api.require("vexil_cmap_float")
    data = _buffers.floats(distances)
    format = CmapFormat(format)
    if format is CmapFormat.PACKED:
        out, ptr = _buffers.output("I", data.count)
        size, per_pixel = data.count * 4, 1
    else:
        out, ptr = _buffers.output("B", data.count * 3)
        size, per_pixel = data.count * 3, 3
    written = api.vexil_cmap_float(ptr, size, data.ptr, data.count, int(format), float(min_m), float(max_m))
    if written <= 0 and data.count > 0:
        raise ConversionError("vexil_cmap_float failed", call="vexil_cmap_float")
    shape = (written, per_pixel) if per_pixel == 3 else None
    return _buffers.finish(out, written * per_pixel, shape)


class Colormap(Closeable):
    """A colour table of its own (vx_cmap_t): `color(value)` and `gray(value)` give packed colours.

    Values are in the colormap's unit (millimetres for distances); the range
    is set with `set_range`. Use it as a context manager or call `close()`.
    """

    def __init__(self, entries):
        self._api = _loader.api()
        self._cmap = _cdefs.VxCmap()
        if not self._api.vx_cmap_init(ctypes.byref(self._cmap), int(entries)):
            raise ConversionError(f"vx_cmap_init: cannot build a table of {entries} entries", call="vx_cmap_init")

    def set_range(self, low, high):
        self._api.vx_cmap_set_range(ctypes.byref(self._live()), int(low), int(high))

    @property
    def range(self):
        return (self._cmap.min, self._cmap.max)

    def color(self, value):
        return self._api.vx_cmap_get_color(ctypes.byref(self._live()), int(value))

    def gray(self, value):
        return self._api.vx_cmap_get_gray(ctypes.byref(self._live()), int(value))

    def table(self):
        """A copy of the colour table."""
        cmap = self._live()
        return [cmap.table[i] for i in range(cmap.count)]

    def _live(self):
        if not self._cmap.table:
            raise ValueError("the colormap is closed")
        return self._cmap

    def close(self):
        if self._cmap.table:
            self._api.vx_cmap_uninit(ctypes.byref(self._cmap))
            self._cmap.table = None

    def __enter__(self):
        return self


# ---- frame files
@contextlib.contextmanager
def _descriptor(file):
    """The OS descriptor of `file` (an int or a binary file object), positioned where Python has it.

    The library reads and writes the descriptor itself; the file object's
    buffer is flushed before and its position brought up to date after.
    """
    if isinstance(file, int):
        yield file
        return
    if isinstance(file, io.TextIOBase):
        raise TypeError("frame files are binary: open them in binary mode")
    file.flush()
    fd = file.fileno()
    position = file.tell() if file.seekable() else None
    if position is not None:
        os.lseek(fd, position, os.SEEK_SET)
    try:
        yield fd
    finally:
        if position is not None:
            file.seek(os.lseek(fd, 0, os.SEEK_CUR))


def _save(call, file, values, width, height, format):
    api = _loader.api()
    api.require(call)
    data = _buffers.floats(values)
    with _descriptor(file) as fd:
        ok = getattr(api, call)(fd, int(format), data.ptr, data.count, int(width), int(height))
    if not ok:
        raise ConversionError(f"{call}: cannot write the frame (see the library's log)", call=call)


def save_distance(file, distances, width, height, format=FrameFormat.F32):
    """Appends frames of distances (meters) to a frame file; the header is written at offset 0."""
    _save("vexil_frame_save_distance", file, distances, width, height, format)


def save_gray(file, values, width, height, format=FrameFormat.U16):
    """Appends one gray frame to a frame file; the header is written at offset 0."""
    _save("vexil_frame_save_gray", file, values, width, height, format)


def _header_samples(fd):
    """width * height from the file's header line (the library checks it again)."""
    try:
        head = os.pread(fd, 64, 0)
    except OSError as err:
        raise ValueError("frame files are read from seekable files only") from err
    fields = head.split(b"\n", 1)[0].split(b",")
    try:
        width, height = int(fields[2]), int(fields[3])
    except (IndexError, ValueError):
        return 1  # not a frame file: the library refuses it and logs why
    return max(1, min(width * height, _cdefs.VEXIL_FRAME_MAX_SAMPLES))


def _load(call, file):
    api = _loader.api()
    api.require(call)
    width, height = ctypes.c_int(0), ctypes.c_int(0)
    with _descriptor(file) as fd:
        capacity = _header_samples(fd)
        out, ptr = _buffers.output("f", capacity)
        written = getattr(api, call)(fd, ptr, capacity, ctypes.byref(width), ctypes.byref(height))
    if written <= 0:
        raise ConversionError(f"{call}: no frame read (see the library's log)", call=call)
    return _buffers.finish(out, written, (height.value, width.value)), width.value, height.value


def load_distance(file):
    """Reads the next frame of a distance file: (distances in meters, width, height)."""
    return _load("vexil_frame_load_distance", file)


def load_gray(file):
    """Reads the next frame of a gray file: (values, width, height)."""
    return _load("vexil_frame_load_gray", file)
