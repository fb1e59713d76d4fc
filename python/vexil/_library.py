"""Starting and stopping the library: logging, data path, virtual cameras."""

import ctypes
import os
import threading
import weakref

from . import _cdefs, _loader
from .errors import LibraryStateError, VexilError


LogLevel = _cdefs.constants_enum("LogLevel", "VEXIL_LOG_", "TRC DBG INF WRN ERR OFF", __name__)
LogOutput = _cdefs.constants_enum("LogOutput", "VEXIL_LOG_", "CONSOLE FILE SPARE", __name__)


def encode_text(text):
    """Text or path for a `const char *` argument (None stays NULL)."""
    if text is None:
        return None
    if isinstance(text, bytes):
        return text
    return os.fsencode(text)


_state_lock = threading.Lock()
_active = None  # the started Library, guarded by _state_lock


def active_library():
    """The started Library; raises LibraryStateError when there is none."""
    library = _active
    if library is None:
        raise LibraryStateError("libvexil is not started: use `with vexil.Library():` first")
    return library


class Library:
    """The started library, as a context manager around vexil_init/vexil_uninit.

        with vexil.Library(log_file="app.log", console_level=vexil.LogLevel.ERR) as lib:
            for location in vexil.list_devices():
                ...

    One Library is started at a time per process. Stopping it closes the
    devices still open through this binding before vexil_uninit.
    `library` names the libvexil file to load (see vexil.load_library).
    """

    def __init__(self, log_file=None, *, console_level=None, file_level=None, usb_level=None, data_path=None,
                 library=None):
        self._log_file = log_file
        self._console_level = console_level
        self._file_level = file_level
        self._usb_level = usb_level
        self._data_path = data_path
        self._library = library
        self._devices = weakref.WeakSet()
        self._levels = None
        self.api = None

    # ---- lifecycle
    def start(self):
        global _active
        with _state_lock:
            if _active is not None:
                raise LibraryStateError("libvexil is already started; stop the other Library first")
            api = _loader.load(self._library)
            api.vexil_init(encode_text(self._log_file))
            # Levels as vexil_init leaves them; the USB stack's is not
            # reported by the library, so it counts as "off" here.
            self._levels = [LogLevel.WRN, LogLevel.DBG, LogLevel.OFF]
            self.api = api
            _active = self
        try:
            if any(level is not None for level in (self._console_level, self._file_level, self._usb_level)):
                self.log_config(self._console_level, self._file_level, self._usb_level)
            if self._data_path is not None:
                self.data_path = self._data_path
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        global _active
        with _state_lock:
            if _active is not self:
                return
            for device in list(self._devices):
                device.close()
            self.api.vexil_uninit()
            _active = None

    @property
    def started(self):
        return _active is self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _require_started(self):
        if _active is not self:
            raise LibraryStateError("this Library is not started")
        return self.api

    def _adopt(self, device):
        self._devices.add(device)

    # ---- logging
    def log_config(self, console=None, file=None, usb=None):
        """Sets the console, file and USB-stack thresholds (vexil_log_cfg); None keeps a level."""
        api = self._require_started()
        levels = [self._levels[i] if value is None else LogLevel(value)
                  for i, value in enumerate((console, file, usb))]
        api.vexil_log_cfg(*levels)
        self._levels = levels

    def log_to_file(self, path=None, level=LogLevel.DBG):
        """Sends messages of `level` and above to `path` (None: the open file, or "vx.log")."""
        api = self._require_started()
        if not api.vx_log_enable(LogOutput.FILE, LogLevel(level), encode_text(path)):
            raise VexilError(f"vx_log_enable: cannot open log file {path!r}", call="vx_log_enable")
        self._levels[LogOutput.FILE] = LogLevel(level)

    def log_off(self):
        """Silences every output and closes the log file (vx_log_disable)."""
        api = self._require_started()
        api.vx_log_disable()
        self._levels[0] = self._levels[1] = LogLevel.OFF

    def log(self, level, text):
        """Writes `text` through the library's logger (vx_log) with the level's tag."""
        api = self._require_started()
        level = LogLevel(level)
        if level is LogLevel.OFF:
            raise ValueError("no message has level OFF")
        api.vx_log(ctypes.c_uint(level), level.name.encode(), b"%s", encode_text(text))

    # ---- data path
    @property
    def data_path(self):
        """The data path prefix (vexil_path_get); setting it creates its folders."""
        api = self._require_started()
        return os.fsdecode(api.vexil_path_get())

    @data_path.setter
    def data_path(self, path):
        api = self._require_started()
        if api.vexil_path_cfg(encode_text(path)) != 0:
            raise VexilError(f"vexil_path_cfg: cannot create the folders of {path!r}", call="vexil_path_cfg")

    # ---- virtual cameras
    def attach_virtual_cameras(self, setting):
        """Adds the virtual cameras of `setting` (syntax of VEXIL_VCAM); returns how many are attached."""
        api = self._require_started()
        count = api.vexil_vcam_attach(encode_text(setting))
        if count < 0:
            raise VexilError(f"vexil_vcam_attach: bad camera setting {setting!r} (see the log)",
                             call="vexil_vcam_attach", code=count)
        return count

    def detach_virtual_cameras(self):
        self._require_started().vexil_vcam_detach_all()

