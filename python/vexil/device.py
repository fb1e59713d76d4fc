"""Cameras: listing, opening, identity, registers, parameters, reset, filters, flash images."""

import ctypes
import dataclasses
import operator
import os
import struct
import threading

from . import _cdefs
from ._capture import CaptureMixin
from ._closeable import Closeable
from ._library import active_library, encode_text
from .errors import DeviceClosedError, DeviceError


Speed = _cdefs.constants_enum("Speed", "VEXIL_SPEED_", "UNKNOWN LOW FULL HIGH SUPER", __name__)
Param = _cdefs.constants_enum(
    "Param", "PARAM_", "DEV_MODE IDENT_TEXT PRODUCT IDENT_DATA VERSION CHIP_INFO CALIB_INFO CHIP_MODE FRAME_RATE "
    "INTG_TIME TEMPERATURE DECODE_FEEDBACK", __name__)


# Value sizes of the parameters an integer may be given for (little-endian).
PARAM_INT_SIZES = {
    Param.DEV_MODE: 1,
    Param.CHIP_MODE: 1,
    Param.FRAME_RATE: 4,
    Param.INTG_TIME: 2,
}


Filter = _cdefs.constants_enum("Filter", "VEXIL_FILTER_",
                                "UNDISTORT REINIT MIN_AMPLITUDE AUTO_INTG DCS_CHECK TEMP_MONITOR HDR", __name__)


# struct format of each filter's argument (None: the filter takes none).
FILTER_ARGS = {
    Filter.UNDISTORT: None,
    Filter.REINIT: "<B",
    Filter.MIN_AMPLITUDE: "<i",
    Filter.AUTO_INTG: "<H",
    Filter.DCS_CHECK: "<H",
    Filter.TEMP_MONITOR: "<h",
    Filter.HDR: None,
}


_BLOCK_START = _cdefs.VexilDev.fd.offset
_BLOCK_SIZE = _cdefs.VexilDev.reserved0.offset + _cdefs.VexilDev.reserved0.size - _BLOCK_START


@dataclasses.dataclass(frozen=True)
class DeviceLocation:
    """Where a camera sits on the bus, as vexil_dev_list reports it."""
    bus: int
    port: int
    address: int
    speed: Speed = Speed.UNKNOWN
    # The whole location block as listed, so that opening hands the library
    # back all it filled in (also what this record does not name).
    block: bytes = dataclasses.field(default=b"", compare=False, repr=False)

    @classmethod
    def from_record(cls, rec):
        try:
            speed = Speed(rec.usb_speed)
        except ValueError:
            speed = Speed.UNKNOWN
        block = ctypes.string_at(ctypes.addressof(rec) + _BLOCK_START, _BLOCK_SIZE)
        return cls(rec.usb_bus_num, rec.usb_port_num, rec.usb_addr, speed, block)

    def fill(self, rec):
        if len(self.block) == _BLOCK_SIZE:
            ctypes.memmove(ctypes.addressof(rec) + _BLOCK_START, self.block, _BLOCK_SIZE)
        rec.usb_bus_num = self.bus
        rec.usb_port_num = self.port
        rec.usb_addr = self.address
        rec.usb_speed = int(self.speed)
        rec.location_valid = 1

    def __str__(self):
        return f"bus {self.bus} port {self.port} address {self.address}"


def list_devices(limit=64):
    """The locations of the cameras found (vexil_dev_list), at most `limit`."""
    api = active_library().api
    if limit <= 0:
        return []
    records = (_cdefs.VexilDev * limit)()
    found = api.vexil_dev_list(records, limit)
    return [DeviceLocation.from_record(records[i]) for i in range(min(found, limit))]


def _text(raw):
    return raw.decode("utf-8", "replace")


# Field widths of the calls' arguments: a value outside is refused here,
# before ctypes would cut it to fit (2**32 + 0x10 becoming 0x10).
_REG_TARGET_MAX = 0xFF        # 8 bits on the wire
_REG_ADDRESS_MAX = 0x7FFFFFFF  # the library's int
_REG_COUNT_MAX = 0xFFFF       # the count field's 16 bits
_REG_VALUE_MAX = 0xFFFFFFFF
_PARAM_ID_MAX = 0xFF          # 8 bits on the wire
_RESET_TARGET_MAX = 8         # the library passes on targets up to 8
_DATA_TYPE_MAX = 0xFF
_DATA_VERSION_MAX = 0xFFFF
_C_INT_MIN, _C_INT_MAX = -0x80000000, 0x7FFFFFFF


def _in_range(what, value, low, high):
    """`value` as an int when it lies in [low, high]; ValueError (TypeError for a non-integer) otherwise."""
    value = operator.index(value)
    if not low <= value <= high:
        raise ValueError(f"{what} {value} is out of range ({low} to {high})")
    return value


class Device(CaptureMixin, Closeable):
    """One camera, as a context manager around vexil_dev_open/vexil_dev_close.

        with vexil.Device() as dev:              # the first camera
            print(dev.product, dev.firmware_version)

    `location` (a DeviceLocation from list_devices) names the camera; None
    opens the first one. The record the library fills lives as long as this
    object; a Device may be opened again after closing.
    """

    def __init__(self, location=None):
        self._rec = _cdefs.VexilDev()
        self._requested = location
        if location is not None:
            location.fill(self._rec)
        self._library = None
        CaptureMixin.__init__(self)

    # ---- lifecycle
    def open(self):
        """Opens the camera; raises DeviceError when the library cannot."""
        if self.is_open:
            return self
        library = active_library()
        if not library.api.vexil_dev_open(ctypes.byref(self._rec)):
            where = str(self._requested) if self._requested is not None else "the first camera"
            raise DeviceError(f"vexil_dev_open: cannot open {where} (see the library's log)",
                              call="vexil_dev_open")
        self._library = library
        library._adopt(self)
        self._install_callbacks()
        return self

    def close(self):
        """Stops capture and closes the camera (vexil_dev_close); closing twice does nothing."""
        if not self.is_open:
            return
        self._library.api.vexil_dev_close(ctypes.byref(self._rec))
        self._forget_callbacks()

    @property
    def is_open(self):
        return self._rec.handle is not None and self._library is not None and self._library.started

    def __enter__(self):
        return self.open()

    def __repr__(self):
        state = f"{self.product!r} at {self.location}" if self.is_open else "closed"
        return f"<vexil.Device {state}>"

    def _api(self, call):
        if not self.is_open:
            raise DeviceClosedError(f"{call}: the device is not open", call=call)
        return self._library.api

    def _check(self, ok, call, what):
        if not ok:
            raise DeviceError(f"{call}: {what} failed (see the library's log)", call=call)

    # ---- identity (read at open)
    @property
    def location(self):
        return DeviceLocation.from_record(self._rec)

    @property
    def product(self):
        """Product text "<family>-<chip code>-<version>"."""
        return _text(self._rec.product)

    @property
    def ident_text(self):
        return _text(self._rec.ident_text)

    @property
    def ident_data(self):
        """The identification bytes of the record (32, zero-filled past what the camera sent)."""
        return bytes(self._rec.ident_data)

    @property
    def version(self):
        """The 8-byte version block."""
        return bytes(self._rec.version)

    @property
    def firmware_version(self):
        """Word 1 of the version block (bytes 2-3, little-endian)."""
        return int.from_bytes(bytes(self._rec.version[2:4]), "little")

    @property
    def data_path(self):
        """The library's data path prefix as the record holds it."""
        path = self._rec.path
        return path.decode("utf-8", "replace") if path is not None else None

    @property
    def driver_name(self):
        """The name of the chip driver serving the camera."""
        drv = self._api("vexil_dev_get_drv").vexil_dev_get_drv(ctypes.byref(self._rec))
        if not drv or drv.contents.name is None:
            return None
        return drv.contents.name.decode("utf-8", "replace")

    @property
    def record(self):
        """The underlying vexil_dev_t (ctypes), for calls the binding does not wrap."""
        return self._rec

    # ---- registers
    def read_registers(self, base, count, *, target=_cdefs.VEXIL_REG_TARGET_SENSOR):
        """Reads `count` consecutive 32-bit registers from `base`; returns a list of ints."""
        api = self._api("vexil_reg_batch_read")
        target, base = _register_target(target), _in_range("register address", base, 0, _REG_ADDRESS_MAX)
        count = _in_range("register count", count, 1, _REG_COUNT_MAX)
        values = (ctypes.c_uint32 * count)()
        self._check(api.vexil_reg_batch_read(ctypes.byref(self._rec), target, base, values, count),
                    "vexil_reg_batch_read", f"reading {count} registers from {base:#x}")
        return list(values)

    def write_registers(self, base, values, *, target=_cdefs.VEXIL_REG_TARGET_SENSOR):
        """Writes the 32-bit `values` to consecutive registers from `base`."""
        api = self._api("vexil_reg_batch_write")
        target, base = _register_target(target), _in_range("register address", base, 0, _REG_ADDRESS_MAX)
        words = [_in_range("register value", v, 0, _REG_VALUE_MAX) for v in values]
        _in_range("register count", len(words), 1, _REG_COUNT_MAX)
        buf = (ctypes.c_uint32 * len(words))(*words)
        self._check(api.vexil_reg_batch_write(ctypes.byref(self._rec), target, base, buf, len(words)),
                    "vexil_reg_batch_write", f"writing {len(words)} registers from {base:#x}")

    def read_register(self, address, *, target=_cdefs.VEXIL_REG_TARGET_SENSOR):
        return self.read_registers(address, 1, target=target)[0]

    def write_register(self, address, value, *, target=_cdefs.VEXIL_REG_TARGET_SENSOR):
        self.write_registers(address, [value], target=target)

    # ---- parameters
    def get_params(self, ids):
        """Reads the parameters `ids` in one command; returns their values (bytes), in order."""
        api = self._api("vexil_param_batch_get")
        ids = [_in_range("parameter id", i, 0, _PARAM_ID_MAX) for i in ids]
        if not ids:
            return []
        items = (_cdefs.VexilParam * len(ids))()
        for item, pid in zip(items, ids):
            item.param_id = pid
        self._check(api.vexil_param_batch_get(ctypes.byref(self._rec), items, len(ids)),
                    "vexil_param_batch_get", f"reading parameters {ids}")
        return [bytes(item.param_val[:min(item.param_val_len, _cdefs.VEXIL_PARAM_VAL_SIZE)]) for item in items]

    def get_param(self, pid):
        return self.get_params([pid])[0]

    def set_params(self, params):
        """Writes parameters in one command; `params` maps (or pairs) ids to values.

        A value is bytes (at most 18) or, for the ids of PARAM_INT_SIZES, an int.
        """
        api = self._api("vexil_param_batch_set")
        pairs = list(params.items() if hasattr(params, "items") else params)
        if not pairs:
            return
        items = (_cdefs.VexilParam * len(pairs))()
        for item, (pid, value) in zip(items, pairs):
            pid = _in_range("parameter id", pid, 0, _PARAM_ID_MAX)
            raw = _param_bytes(pid, value)
            item.param_id = pid
            item.param_val_len = len(raw)
            ctypes.memmove(item.param_val, raw, len(raw))
        self._check(api.vexil_param_batch_set(ctypes.byref(self._rec), items, len(pairs)),
                    "vexil_param_batch_set", f"writing parameters {[int(p) for p, _ in pairs]}")

    def set_param(self, pid, value):
        self.set_params([(pid, value)])

    @property
    def frame_rate(self):
        """Frames per second (parameter 12)."""
        return int.from_bytes(self.get_param(Param.FRAME_RATE)[:4], "little")

    @frame_rate.setter
    def frame_rate(self, fps):
        self.set_param(Param.FRAME_RATE, fps)

    @property
    def integration_time(self):
        """Integration time in microseconds (parameter 13)."""
        return int.from_bytes(self.get_param(Param.INTG_TIME)[:2], "little")

    @integration_time.setter
    def integration_time(self, us):
        self.set_param(Param.INTG_TIME, us)

    @property
    def temperatures(self):
        """The camera's temperature readings (parameter 15), signed 16-bit values."""
        raw = self.get_param(Param.TEMPERATURE)
        return list(struct.unpack(f"<{len(raw) // 2}h", raw[:len(raw) // 2 * 2]))

    # ---- reset and filters
    def reset(self, target=0):
        """Resets the camera (0), the sensor (1) or the USB interface (3, reopened by the library)."""
        api = self._api("vexil_dev_reset")
        target = _in_range("reset target", target, 0, _RESET_TARGET_MAX)
        self._check(api.vexil_dev_reset(ctypes.byref(self._rec), target), "vexil_dev_reset",
                    f"reset of target {target}")

    def set_reconnect(self, wait):
        """Reconnecting after an unplug (vexil_dev_set_reconnect): when the camera leaves the bus
        during capture, the library looks for it for up to `wait` seconds, reopens it, writes
        again what was written to it and restarts capture. 0 or None turns it off (the default)."""
        api = self._api("vexil_dev_set_reconnect")
        wait_ms = 0 if wait is None else round(float(wait) * 1000)
        wait_ms = _in_range("reconnect wait (ms)", wait_ms, 0, 3600000)
        self._check(api.vexil_dev_set_reconnect(ctypes.byref(self._rec), wait_ms), "vexil_dev_set_reconnect",
                    "setting the reconnect wait")

    def enable_filter(self, filter_id, value=None):
        """Switches a driver filter on; `value` is its argument (see FILTER_ARGS)."""
        api = self._api("vexil_filter_enable")
        filter_id = _in_range("filter id", filter_id, _C_INT_MIN, _C_INT_MAX)
        arg, size = _filter_arg(filter_id, value)
        self._check_filter(api.vexil_filter_enable(ctypes.byref(self._rec), filter_id, arg, size),
                           "vexil_filter_enable", filter_id)

    def disable_filter(self, filter_id):
        api = self._api("vexil_filter_disable")
        filter_id = _in_range("filter id", filter_id, _C_INT_MIN, _C_INT_MAX)
        self._check_filter(api.vexil_filter_disable(ctypes.byref(self._rec), filter_id),
                           "vexil_filter_disable", filter_id)

    # ---- decoded images
    def _frame_or_snapshot(self, frame):
        if frame is None:
            return self.snapshot()
        if frame.device is not None and frame.device is not self:
            raise ValueError("the frame came from another device; decode it there")
        return frame

    def depth(self, frame=None):
        """Distances in meters, float32 (height, width), of `frame` or of one frame taken now.

        Codes of 65.3 and above mark pixels without a valid distance. Raises
        ConversionError when the driver cannot decode the frame.
        """
        from .output import distance
        return distance(self._frame_or_snapshot(frame), device=self)

    def gray(self, frame=None):
        """Gray (amplitude) values, float32 (height, width), of `frame` or of one frame taken now."""
        from .output import gray
        return gray(self._frame_or_snapshot(frame), device=self)

    def points(self, frame=None, camera=None):
        """The point cloud, float32 (n, 3) x, y, z in meters, of `frame` or of one frame taken now.

        One point per pixel with 0 < distance < 60 m, in row-major pixel
        order; the lens is the driver's for the frame's size unless `camera`
        (CameraParams) is given.
        """
        from .output import distance, point_cloud
        frame = self._frame_or_snapshot(frame)
        return point_cloud(distance(frame, device=self), frame.width, frame.height, camera, device=self)

    # ---- images in the camera's flash
    def data_upload(self, data_type, path=None, *, progress=None):
        """Reads the image of `data_type` from the camera into the file `path` (None: "calib.bin")."""
        self._transfer("vexil_data_upload", (_data_type(data_type), _path_arg(path)), progress)

    def data_download(self, path, data_type, version, *, progress=None):
        """Writes the file `path` into the camera as an image of `data_type` (see firmware_upgrade)."""
        self._transfer("vexil_data_download", (_path_arg(path), _data_type(data_type), _data_version(version), 0),
                       progress)

    def firmware_upgrade(self, path, data_type, version, *, progress=None):
        """Writes an image; refused unless the camera's firmware is older than `version`.

        Types 0 and 1 reset the camera afterwards: reopen the device then.
        `progress(done, total)` is called after every block moved.
        """
        self._transfer("vexil_firmware_upgrade", (_data_type(data_type), _data_version(version), _path_arg(path)),
                       progress)

    def _transfer(self, call, args, progress):
        api = self._api(call)
        if progress is None:
            result = getattr(api, call)(ctypes.byref(self._rec), *args)
        else:
            raised = []

            def report(done, total, _ctx):
                if raised:
                    return
                try:
                    progress(done, total)
                except BaseException as exc:  # raised again once the transfer returns
                    raised.append(exc)

            thunk = _cdefs.VEXIL_TRANSFER_PROGRESS(report)
            # The library keeps one progress callback for the process.
            with _progress_lock:
                api.vexil_transfer_set_progress(thunk, None)
                try:
                    result = getattr(api, call)(ctypes.byref(self._rec), *args)
                finally:
                    api.vexil_transfer_set_progress(_cdefs.VEXIL_TRANSFER_PROGRESS(), None)
            if raised:
                raise raised[0]
        if result != 1:
            raise DeviceError(f"{call}: the transfer failed (see the library's log)", call=call, code=result)

    def _check_filter(self, result, call, filter_id):
        if result == -1:
            raise DeviceError(f"{call}: the camera's driver has no filters", call=call, code=-1)
        if result != 1:
            raise DeviceError(f"{call}: the driver refused filter {int(filter_id)}", call=call, code=result)


_progress_lock = threading.Lock()


def _path_arg(path):
    return None if path is None else encode_text(os.fspath(path))


def _register_target(target):
    return _in_range("register target", target, 0, _REG_TARGET_MAX)


def _data_type(data_type):
    return _in_range("data type", data_type, 0, _DATA_TYPE_MAX)


def _data_version(version):
    return _in_range("image version", version, 0, _DATA_VERSION_MAX)


def _param_bytes(pid, value):
    if isinstance(value, int):
        size = PARAM_INT_SIZES.get(pid)
        if size is None:
            raise TypeError(f"parameter {pid} takes bytes, not an int")
        _in_range(f"value of parameter {pid}", value, 0, (1 << (8 * size)) - 1)
        return value.to_bytes(size, "little")
    raw = bytes(value)
    if len(raw) > _cdefs.VEXIL_PARAM_VAL_SIZE:
        raise ValueError(f"parameter {pid}: at most {_cdefs.VEXIL_PARAM_VAL_SIZE} bytes")
    return raw


def _filter_arg(filter_id, value):
    try:
        fmt = FILTER_ARGS[Filter(filter_id)]
        known = True
    except ValueError:
        fmt, known = None, False
    if value is None:
        if fmt is not None:
            raise TypeError(f"filter {int(filter_id)} needs an argument")
        return None, 0
    if known and fmt is None:
        raise TypeError(f"filter {int(filter_id)} takes no argument")
    raw = struct.pack(fmt, value) if known else bytes(value)
    return ctypes.create_string_buffer(raw, len(raw)), len(raw)
