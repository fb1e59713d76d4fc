"""Streaming: frame buffer, start/stop, frames, callbacks."""

import collections
import contextlib
import ctypes
import os
import signal
import threading
import time
import typing
import weakref

from . import _buffers, _cdefs
from .errors import (DeviceClosedError, DeviceError, FrameTimeoutError, NotCapturingError, capture_error)


class FrameInfo(typing.NamedTuple):
    """What the driver says of a raw frame (vexil_frame_info_t)."""
    size: int
    format: int
    index: int
    width: int
    height: int
    bytes_per_pixel: int

    @classmethod
    def from_record(cls, rec):
        return cls(rec.frame_size, rec.frame_format, rec.frame_idx, rec.width, rec.height, rec.bytes_per_pixel)

    def to_record(self):
        rec = _cdefs.VexilFrameInfo()
        rec.frame_size, rec.frame_format, rec.frame_idx = self.size, self.format, self.index
        rec.width, rec.height, rec.bytes_per_pixel = self.width, self.height, self.bytes_per_pixel
        return rec


class Frame:
    """One raw frame: its description and its bytes (owned by the frame)."""

    __slots__ = ("info", "data", "device", "__weakref__")

    def __init__(self, info, data, device=None):
        self.info = info
        self.data = data
        self.device = device

    index = property(lambda self: self.info.index)
    format = property(lambda self: self.info.format)
    width = property(lambda self: self.info.width)
    height = property(lambda self: self.info.height)

    def samples(self):
        """The raw data as 16-bit samples, without a copy (numpy array or memoryview)."""
        usable = len(self.data) // 2 * 2
        if _buffers.numpy is not None:
            return _buffers.numpy.frombuffer(self.data, dtype="<u2", count=usable // 2)
        return memoryview(self.data)[:usable].cast("H")

    def distance(self):
        """Distances in meters (see vexil.distance)."""
        from .output import distance
        return distance(self)

    def gray(self):
        """Gray values (see vexil.gray)."""
        from .output import gray
        return gray(self)

    def __len__(self):
        return len(self.data)

    def __repr__(self):
        i = self.info
        return f"<vexil.Frame #{i.index} format {i.format} {i.width}x{i.height} {len(self.data)} bytes>"


def _stats_dict(stats):
    return {name: getattr(stats, name) for name, _ in stats._fields_ if not name.startswith("reserved")}


def _frame_from(info_rec, data_ptr, capacity, device):
    info = FrameInfo.from_record(info_rec)
    size = min(info.size, capacity)
    data = ctypes.string_at(data_ptr, size) if data_ptr and size > 0 else b""
    return Frame(info, data, device)


# How long next_frame waits for one frame: the library's own wait for one
# frame (vexil_cap_get_frames) at the slowest frame rate, 1 per second.
FRAME_WAIT_S = 3.1
# The binding waits in slices this long, so that Python gets control back
# regularly: Ctrl-C then raises KeyboardInterrupt in the caller at once.
_SLICE_MS = 10
_WAIT_SLICE_MS = 100


@contextlib.contextmanager
def _signals_deferred():
    """Holds back SIGINT's Python handler for the length of a C frame call.

    The library runs the binding's ctypes callbacks inside its frame calls,
    and a KeyboardInterrupt raised in a ctypes callback is printed and
    dropped by ctypes. So a Ctrl-C that arrives meanwhile is noted and its
    handler called once the library returned, on the caller's own frame.
    Only the main thread runs signal handlers; elsewhere nothing changes.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.getsignal(signal.SIGINT)
    if not callable(previous):  # SIG_IGN, SIG_DFL or a handler not set from Python
        yield
        return
    noted = []
    signal.signal(signal.SIGINT, lambda signum, frame: noted.append((signum, frame)))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
        if noted:
            previous(*noted[0])


class CaptureMixin:
    """The capture calls of Device (vexil_cap_*).

    While a frame call runs, the library hands out every frame that is
    ready, also those beyond the one asked for; the binding's own
    frame-ready callback keeps them, in order, for the calls that follow,
    so that a caller that falls behind loses no frame the library took.
    The application's callbacks run on the thread that is inside a frame
    call (frames, next_frame, poll_frame, snapshot, wait); an exception one
    raises is raised again by that call once the library returns.

    The frame calls of one device take turns (a lock of the device), so
    threads sharing a device each get their own frames, none twice.
    """

    # The fetch request's buffer: room for one frame of the largest format.
    # A larger frame still reaches the binding whole through its callback.
    FETCH_BYTES = 0x400000

    def __init__(self):
        self._fetch_buf = None
        self._on_frame = None
        self._on_error = None
        # The C thunks handed to the library, by kind: they must live as long
        # as the library may call them.
        self._thunks = {}
        self._collecting = False  # inside a frame call: frames handed out go to _ready
        self._ready = collections.deque()  # frames taken by the library, not yet returned
        self._callback_exc = None
        self._error_go_on = None  # the error callback's last answer in a frame call
        self._error_stop = None  # the error it answered with "stop"
        self._deferred_error = None  # an error reported together with frames
        self._frame_lock = threading.RLock()  # one frame call at a time; a callback may make another

    # ---- frame buffer and state
    @property
    def frame_buffer(self):
        """Capacity of the ready-frame list in frames (vexil_cap_get/set_frame_buffer)."""
        api = self._api("vexil_cap_get_frame_buffer")
        size = ctypes.c_int(0)
        self._check(api.vexil_cap_get_frame_buffer(ctypes.byref(self._rec), None, ctypes.byref(size)),
                    "vexil_cap_get_frame_buffer", "reading the frame buffer size")
        return size.value // _cdefs.VEXIL_FRAME_BUFFER_UNIT

    @frame_buffer.setter
    def frame_buffer(self, frames):
        api = self._api("vexil_cap_set_frame_buffer")
        frames = int(frames)
        if not 0 <= frames <= 0x7FFFFFFF // _cdefs.VEXIL_FRAME_BUFFER_UNIT:
            raise ValueError(f"frame buffer of {frames} frames is out of range")
        self._check(api.vexil_cap_set_frame_buffer(ctypes.byref(self._rec), None,
                                                   frames * _cdefs.VEXIL_FRAME_BUFFER_UNIT),
                    "vexil_cap_set_frame_buffer", "sizing the frame buffer (not while capturing)")

    @property
    def capturing(self):
        api = self._api("vexil_cap_is_ongoing")
        return bool(api.vexil_cap_is_ongoing(ctypes.byref(self._rec)))

    def stream_state(self):
        """The frame stream parser's statistics of the current or last capture, as a dict."""
        api = self._api("vexil_cap_get_stream_state")
        state = _cdefs.VxStreamState()
        self._check(api.vexil_cap_get_stream_state(ctypes.byref(self._rec), ctypes.byref(state)),
                    "vexil_cap_get_stream_state", "reading the stream statistics")
        return {name: getattr(state, name) for name, _ in state._fields_ if not name.startswith("reserved")}

    def health(self):
        """The health of the current or last capture (vexil_cap_get_health), as a dict.

        Counters since the start (frames delivered, dropped, lost, broken and
        by cause, stream transfers timed out, stalled or failed), the last
        second's `frame_rate` and `bytes_per_second`, the `newest_frame_age_us`
        and the `latency_median_us` / `latency_worst_us` from a frame's last
        byte to its taking (-1 when there is none), and the `connection` number.
        """
        api = self._api("vexil_cap_get_health")
        health = _cdefs.VexilCapHealth()
        health.size = ctypes.sizeof(health)
        self._check(api.vexil_cap_get_health(ctypes.byref(self._rec), ctypes.byref(health)),
                    "vexil_cap_get_health", "reading the capture health")
        return {name: getattr(health, name) for name, _ in health._fields_
                if name != "size" and not name.startswith("reserved")}

    # ---- recording (docs/recording.md)
    def record_start(self, path, compress=False, max_frames=0):
        """Records every frame the camera sends from now on, with the camera's state, into `path`.

        The recording's own thread writes the file; frames that find its queue full are
        counted in record_stats()["frames_dropped"]. `max_frames` 0: no limit.
        """
        api = self._api("vexil_rec_start")
        flags = _cdefs.VEXIL_REC_COMPRESS if compress else 0
        self._check(api.vexil_rec_start(ctypes.byref(self._rec), os.fsencode(path), flags, max_frames),
                    "vexil_rec_start", f"starting a recording to {path}")

    def record_stop(self):
        """Ends the recording: the queued frames, the index, the file closed. Returns its final figures."""
        api = self._api("vexil_rec_stop")
        stats = _cdefs.VexilRecStats()
        self._check(api.vexil_rec_stop(ctypes.byref(self._rec), ctypes.byref(stats)),
                    "vexil_rec_stop", "ending the recording (none running, or writing failed)")
        return _stats_dict(stats)

    def record_stats(self):
        """The running recording's figures as a dict, or None when no recording runs."""
        api = self._api("vexil_rec_get_stats")
        stats = _cdefs.VexilRecStats()
        if not api.vexil_rec_get_stats(ctypes.byref(self._rec), ctypes.byref(stats)):
            return None
        return _stats_dict(stats)

    @contextlib.contextmanager
    def recording(self, path, compress=False, max_frames=0):
        """Records for the `with` block; the final figures are in the yielded dict afterwards."""
        self.record_start(path, compress, max_frames)
        result = {}
        try:
            yield result
        finally:
            result.update(self.record_stop())

    def start(self):
        """Starts streaming; the frame buffer must hold at least 2 frames."""
        api = self._api("vexil_cap_start")
        self._forget_frames()
        self._check(api.vexil_cap_start(ctypes.byref(self._rec)), "vexil_cap_start", "starting capture")

    def stop(self):
        """Stops streaming. Safe from another thread while one waits for frames."""
        api = self._api("vexil_cap_stop")
        self._check(api.vexil_cap_stop(ctypes.byref(self._rec)), "vexil_cap_stop", "stopping capture")

    @contextlib.contextmanager
    def capture(self, frame_buffer=None):
        """Captures for the `with` block: sizes the frame buffer when given, starts, stops."""
        if frame_buffer is not None:
            self.frame_buffer = frame_buffer
        self.start()
        try:
            yield self
        finally:
            if self.is_open:
                self.stop()

    # ---- frames
    def _forget_frames(self):
        self._ready.clear()
        self._deferred_error = None

    def _fetch(self, call, *args):
        """Runs one frame call with the frames it hands out collected; returns its result."""
        api = self._api(call)
        if self._fetch_buf is None:
            self._fetch_buf = (ctypes.c_uint8 * self.FETCH_BYTES)()
        info = _cdefs.VexilFrameInfo()
        self._collecting = True
        try:
            with _signals_deferred():
                result = getattr(api, call)(ctypes.byref(self._rec), *args, self._fetch_buf, self.FETCH_BYTES,
                                            ctypes.byref(info))
        finally:
            self._collecting = False
        self._raise_callback_exception()
        if result > 0 and not self._ready:
            self._ready.append(_frame_from(info, self._fetch_buf, self.FETCH_BYTES, self))
        return result

    def _wait_slice(self, ms):
        """Runs the callbacks for `ms` ms, collecting the frames; True when capture stopped meanwhile."""
        api = self._api("vexil_cap_wait")
        self._collecting = True
        try:
            with _signals_deferred():
                stopped = api.vexil_cap_wait(ctypes.byref(self._rec), ms)
        finally:
            self._collecting = False
        self._raise_callback_exception()
        return bool(stopped)

    def _poll_error(self, call, result):
        """The error a poll's result and the error callback's answers amount to, or None."""
        if result == -1:
            return DeviceClosedError(f"{call}: the device is not open", call=call, code=-1)
        if self._error_stop is not None:
            return self._error_stop
        if result == -2:
            return NotCapturingError(f"{call}: the device is not capturing", call=call, code=-2)
        if result < 0 and not self._error_go_on:
            return capture_error(result, call=call)
        return None

    def _next(self, wait):
        with self._frame_lock:
            if self._ready:
                return self._ready.popleft()
            deferred, self._deferred_error = self._deferred_error, None
            if deferred is not None:
                raise deferred
            call = "vexil_cap_get_frame"
            deadline = time.monotonic() + FRAME_WAIT_S
            self._error_go_on = self._error_stop = None
            while True:
                error = self._poll_error(call, self._fetch(call))
                if self._ready:
                    # The library hands out what was ready before it reports an
                    # error or the end: those frames come first, the error after.
                    self._deferred_error = error
                    return self._ready.popleft()
                if error is not None:
                    raise error
                if not wait:
                    return None
                if time.monotonic() >= deadline:
                    raise FrameTimeoutError(f"{call}: no frame arrived in {FRAME_WAIT_S} s", call=call, code=0)
                # The frames and errors of the slice are judged with the poll after it.
                self._error_go_on = self._error_stop = None
                self._wait_slice(_SLICE_MS)

    def next_frame(self):
        """The next frame, waiting for it as long as the library does.

        Raises the capture error that stopped the stream (the one the library
        returns, or the one the error callback answered with "stop") after
        the frames that came before it.
        """
        return self._next(wait=True)

    def poll_frame(self):
        """The next frame when one is ready, else None; does not wait."""
        return self._next(wait=False)

    def frames(self, count=None):
        """Yields `count` frames (without end for None) as they arrive; see next_frame.

        Ends early, without an error, when capture is stopped meanwhile (by
        another thread, say).
        """
        if not self.capturing and not self._ready:
            raise NotCapturingError("frames: the device is not capturing", call="vexil_cap_is_ongoing", code=-2)
        taken = 0
        while count is None or taken < count:
            try:
                frame = self.next_frame()
            except NotCapturingError:
                return
            yield frame
            taken += 1

    def snapshot(self):
        """One frame; when not capturing, capture is started and stopped around it."""
        if self.capturing:
            return self.next_frame()
        call = "vexil_cap_snapshot"
        with self._frame_lock:
            self._forget_frames()
            try:
                if not self._fetch(call):
                    raise DeviceError(f"{call}: no frame was delivered (see the library's log)", call=call)
                return self._ready.popleft()
            finally:
                self._forget_frames()  # what came with it belongs to a capture that is over

    def wait(self, timeout=None):
        """Runs the callbacks until capture stops (True) or `timeout` seconds pass (False)."""
        self._api("vexil_cap_wait")
        with self._frame_lock:
            if not self.capturing:
                return False
            deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
            while True:
                left_ms = _WAIT_SLICE_MS if deadline is None else int((deadline - time.monotonic()) * 1000)
                if self._wait_slice(max(1, min(left_ms, _WAIT_SLICE_MS))) or not self.capturing:
                    return True
                if deadline is not None and time.monotonic() >= deadline:
                    return False

    # ---- callbacks
    @property
    def on_frame(self):
        """Called with each Frame handed out, inside the frame calls; None removes it."""
        return self._on_frame

    @on_frame.setter
    def on_frame(self, callback):
        self._on_frame = callback  # the binding's own callback, always installed, calls it

    @property
    def on_error(self):
        """Called with a CaptureError; return False to stop capturing (None or True go on)."""
        return self._on_error

    @on_error.setter
    def on_error(self, callback):
        self._on_error = callback
        if self.is_open:
            self._install_callback("error")

    def _install_callbacks(self):
        self._install_callback("frame")
        if self._on_error is not None:
            self._install_callback("error")

    def _forget_callbacks(self):
        self._thunks.clear()  # the library dropped them with the device state
        self._forget_frames()

    def _install_callback(self, kind):
        ctype, make_thunk, setter, wanted = _CALLBACKS[kind]
        thunk = ctype(make_thunk(weakref.ref(self))) if wanted(self) else ctype()
        getattr(self._library.api, setter)(ctypes.byref(self._rec), thunk)
        self._thunks[kind] = thunk  # only now may the one it replaces go

    def _raise_callback_exception(self):
        exc, self._callback_exc = self._callback_exc, None
        if exc is not None:
            raise exc


def _frame_thunk(device_ref):
    def on_frame_ready(_dev, frame_ptr):
        device = device_ref()
        if device is None:
            return
        user = device._on_frame if device._callback_exc is None else None
        if not device._collecting and user is None:
            return
        try:
            frame = frame_ptr.contents
            taken = _frame_from(frame.frame_info, frame.frame_data, frame.frame_info.frame_size, device)
            if device._collecting:
                device._ready.append(taken)
            if user is not None:
                user(taken)
        except BaseException as exc:  # raised again by the frame call
            device._callback_exc = exc
    return on_frame_ready


def _error_thunk(device_ref):
    def on_error(_dev, code, detail):
        device = device_ref()
        if device is None or device._on_error is None:
            return 1
        error = capture_error(code, detail=detail, call="on_error")
        try:
            verdict = device._on_error(error)
            go_on = verdict is None or bool(verdict)
        except BaseException as exc:  # raised again by the frame call
            if device._callback_exc is None:
                device._callback_exc = exc
            go_on = False
        device._error_go_on = go_on
        if not go_on and device._error_stop is None:
            device._error_stop = error
        return 1 if go_on else 0
    return on_error


# kind -> (C function type, maker of the thunk, the library's setter, whether the device wants it)
_CALLBACKS = {
    "frame": (_cdefs.VEXIL_ON_FRAME_READY, _frame_thunk, "vexil_cap_set_callback_on_frame_ready",
              lambda device: True),
    "error": (_cdefs.VEXIL_ON_ERROR, _error_thunk, "vexil_cap_set_callback_on_error",
              lambda device: device._on_error is not None),
}
