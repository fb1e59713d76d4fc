"""Exceptions raised by the binding in place of the library's result codes."""


class VexilError(Exception):
    """Base of every error the binding raises.

    `call` is the C function that failed (when one did), `code` its result
    code (None for a plain false or NULL result), `name` the library's name
    of that code (vexil_error_name) where the code is a capture error code.
    """

    def __init__(self, message, *, call=None, code=None, name=None):
        super().__init__(message)
        self.call = call
        self.code = code
        self.name = name


class LibraryNotFoundError(VexilError, OSError):
    """libvexil could not be loaded."""


class LibraryStateError(VexilError):
    """The call needs the library started (or stopped) first."""


class DeviceError(VexilError):
    """A device call reported failure (the library's log says why)."""


class DeviceClosedError(DeviceError):
    """The device is not open."""


class NotCapturingError(DeviceError):
    """The device is not capturing (result -2 of the frame calls)."""


class FrameTimeoutError(VexilError, TimeoutError):
    """No frame arrived within the library's wait."""


class ConversionError(VexilError):
    """A conversion, colormap or frame file call reported failure."""


class CaptureError(VexilError):
    """A capture error code reported by the library; `detail` is its detail value."""

    def __init__(self, message, *, call=None, code=None, name=None, detail=0):
        super().__init__(message, call=call, code=code, name=name)
        self.detail = detail


class CaptureTimeoutError(CaptureError):
    """VEXIL_ERR_CAP_TIMEOUT: too many transfer time-outs; capture stopped."""


class CaptureStallError(CaptureError):
    """VEXIL_ERR_CAP_STALL: the bulk endpoint stalled; capture stopped."""


class CaptureFaultError(CaptureError):
    """VEXIL_ERR_CAP_ERROR."""


class CaptureUnknownError(CaptureError):
    """VEXIL_ERR_CAP_UNKNOWN: another transfer error (e.g. the camera left the bus)."""


class FrameDiscardError(CaptureError):
    """VEXIL_ERR_CAP_FRAME_DISCARD: broken frames were dropped; `detail` is their total."""


class CaptureGoneError(CaptureError):
    """VEXIL_ERR_CAP_GONE: reconnecting was on and the camera did not return in time; capture ended."""


class ReconnectedNotice(CaptureError):
    """VEXIL_ERR_CAP_RECONNECTED: the camera came back and capture runs again; `detail` is the
    connection number. Given to `on_error` only, never raised."""


CAPTURE_ERRORS = {
    -12: CaptureGoneError,
    -5: CaptureTimeoutError,
    -7: CaptureStallError,
    -8: CaptureFaultError,
    -10: CaptureUnknownError,
    3: FrameDiscardError,
    4: ReconnectedNotice,
}


def capture_error(code, *, detail=0, call=None):
    """The CaptureError for a capture error code, named by the loaded library."""
    from . import _loader  # the loader imports this module

    api = _loader.loaded()
    name = api.error_name(code) if api is not None else None
    cls = CAPTURE_ERRORS.get(code, CaptureError)
    where = f"{call}: " if call else ""
    return cls(f"{where}{name or 'capture error'} ({code}), detail {detail}", call=call, code=code, name=name,
               detail=detail)
