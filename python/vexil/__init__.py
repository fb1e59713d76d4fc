"""Python binding of libvexil, the host SDK of the vexil time-of-flight camera.

Pure ctypes over libvexil.so.1 (from VEXIL_LIBRARY, a build in the source
tree, or the system):

    import vexil

    with vexil.Library():
        with vexil.Device() as dev:
            print(dev.product, dev.ident_text, hex(dev.firmware_version))
            with dev.capture():
                for frame in dev.frames(5):
                    print(frame.index, frame.width, frame.height, len(frame.data))

Failures raise VexilError subclasses; calls the loaded library does not
export raise NotImplementedError. The C records are in vexil.ctypes_records
and every C function is reachable through vexil.load_library().
"""

from . import _cdefs as ctypes_records
from ._cdefs import *  # noqa: F401,F403  (constants of vexil.h)
from ._capture import FRAME_WAIT_S, Frame, FrameInfo
from ._library import Library, LogLevel, LogOutput
from ._loader import load as load_library
from .device import FILTER_ARGS, PARAM_INT_SIZES, Device, DeviceLocation, Filter, Param, Speed, list_devices
from .errors import (CaptureError, CaptureFaultError, CaptureStallError, CaptureTimeoutError, CaptureUnknownError,
                     ConversionError, DeviceClosedError, DeviceError, FrameDiscardError, FrameTimeoutError,
                     CaptureGoneError, ReconnectedNotice,
                     LibraryNotFoundError, LibraryStateError, NotCapturingError, VexilError)
from .output import (CameraParams, CmapFormat, Colormap, FrameFormat, colorize, distance, gray, load_distance,
                     load_gray, point_cloud, save_distance, save_gray)

__version__ = "1.30.0"
version = VEXIL_VERSION_STRING  # noqa: F405


def error_name(code):
    """The library's name of a capture error code (vexil_error_name)."""
    return load_library().error_name(code)
