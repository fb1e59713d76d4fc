"""ctypes mirror of include/vexil.h: records, constants and prototypes.

The records are laid out field for field as in the header; their sizes and
the offsets applications rely on are checked when this module is imported,
so a header change that is not carried over here fails loudly instead of
corrupting memory.
"""

import ctypes
import enum
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_double, c_float, c_int,
                    c_int16, c_int32, c_int64, c_uint, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)

VEXIL_VERSION_STRING = "v1.30"

# ---- logging
VEXIL_LOG_TRC, VEXIL_LOG_DBG, VEXIL_LOG_INF, VEXIL_LOG_WRN, VEXIL_LOG_ERR, VEXIL_LOG_OFF = range(6)
VEXIL_LOG_CONSOLE, VEXIL_LOG_FILE, VEXIL_LOG_SPARE = range(3)

# ---- devices
VEXIL_SPEED_UNKNOWN, VEXIL_SPEED_LOW, VEXIL_SPEED_FULL, VEXIL_SPEED_HIGH, VEXIL_SPEED_SUPER = range(5)

VEXIL_ERR_CAP_UNKNOWN = -10
VEXIL_ERR_CAP_ERROR = -8
VEXIL_ERR_CAP_STALL = -7
VEXIL_ERR_CAP_TIMEOUT = -5
VEXIL_OK = 0
VEXIL_ERR_CAP_FRAME_DISCARD = 3
VEXIL_ERR_CAP_RECONNECTED = 4
VEXIL_ERR_CAP_GONE = -12

# ---- registers and parameters
PARAM_DEV_MODE = 0
PARAM_IDENT_TEXT = 2
PARAM_PRODUCT = 3
PARAM_IDENT_DATA = 5
PARAM_VERSION = 6
PARAM_CHIP_INFO = 7
PARAM_CALIB_INFO = 8
PARAM_CHIP_MODE = 10
PARAM_FRAME_RATE = 12
PARAM_INTG_TIME = 13
PARAM_TEMPERATURE = 15
PARAM_DECODE_FEEDBACK = 17

VEXIL_PARAM_VAL_SIZE = 18
VEXIL_REG_TARGET_SENSOR = 1

# ---- capture
VEXIL_FRAME_BUFFER_UNIT = 307200
VEXIL_FRAME_MAX_SAMPLES = 4096 * 4096  # the largest image of a frame file; no camera frame is larger

# ---- drivers
VEXIL_DECODE_DISTANCE = 1
VEXIL_DECODE_GRAY = 2

# ---- frame conversion and filters
VEXIL_FILTER_UNDISTORT = 0
VEXIL_FILTER_REINIT = 1
VEXIL_FILTER_MIN_AMPLITUDE = 4
VEXIL_FILTER_AUTO_INTG = 5
VEXIL_FILTER_DCS_CHECK = 6
VEXIL_FILTER_TEMP_MONITOR = 7
VEXIL_FILTER_HDR = 8

# ---- colormaps
VEXIL_CMAP_RGB = 0
VEXIL_CMAP_PACKED = 1
VEXIL_CMAP_BGR = 2

# ---- data transfer and firmware
VEXIL_DATA_BLOCK_SIZE = 1018
VEXIL_DATA_UPLOAD_CHUNK = 450

# ---- frame files
VEXIL_FRAME_F32 = 0
VEXIL_FRAME_U32 = 1
VEXIL_FRAME_U16 = 2
VEXIL_FRAME_U8 = 3


class _Record(Structure):
    """A record of vexil.h; `c_name` is its typedef name there."""
    c_name = ""


# The camera's location block: the same fields in the device record and in
# the low-level handle, right after their first pointer.
_LOCATION_FIELDS = [
    ("fd", c_int32),
    ("usb_bus_num", c_uint8),
    ("usb_port_num", c_uint8),
    ("usb_addr", c_uint8),
    ("usb_speed", c_uint8),
    ("reserved0", c_uint8 * 36),
]


class VexilDev(_Record):
    c_name = "vexil_dev_t"
    _fields_ = [("handle", c_void_p)] + _LOCATION_FIELDS + [
        ("product", c_char * 32),
        ("ident_text", c_char * 32),
        ("ident_data", c_uint8 * 32),
        ("version", c_uint8 * 8),
        ("path", c_char_p),
        ("reserved1", c_uint8 * 12),
        ("location_valid", c_uint8),
        ("free_on_close", c_uint8),
        ("api_busy", c_uint8),
    ]


class VexilParam(_Record):
    c_name = "vexil_param_t"
    _fields_ = [
        ("param_id", c_uint32),
        ("param_val_len", c_uint8),
        ("param_val", c_uint8 * VEXIL_PARAM_VAL_SIZE),
        ("spare", c_uint8),
    ]


class VexilWireParam(_Record):
    c_name = "vexil_wire_param_t"
    _fields_ = [
        ("id", c_uint8),
        ("len", c_uint8),
        ("val", c_uint8 * VEXIL_PARAM_VAL_SIZE),
    ]


class VexilLlOps(_Record):
    c_name = "vexil_ll_ops_t"


class VexilLl(_Record):
    c_name = "vexil_ll_t"
    _fields_ = [("priv", c_void_p)] + _LOCATION_FIELDS + [
        ("ops", POINTER(VexilLlOps)),
        ("location_valid", c_uint8),
        ("spare", c_uint8 * 3),
    ]


VEXIL_LL_CAP_CB = CFUNCTYPE(None, POINTER(VexilLl), c_int, POINTER(c_uint8), c_int, c_void_p)

VexilLlOps._fields_ = [
    ("init", CFUNCTYPE(c_uint8)),
    ("uninit", CFUNCTYPE(None)),
    ("set_debug", CFUNCTYPE(None, c_int)),
    ("dev_open", CFUNCTYPE(POINTER(VexilLl), POINTER(VexilLl))),
    ("dev_open_by_fd", CFUNCTYPE(POINTER(VexilLl), POINTER(VexilLl))),
    ("dev_close", CFUNCTYPE(None, POINTER(VexilLl))),
    ("dev_list", CFUNCTYPE(c_int, POINTER(VexilLl), c_int)),
    ("exe_cmd", CFUNCTYPE(c_uint8, POINTER(VexilLl), c_uint8, c_uint8, c_uint16, c_void_p, c_int, c_int)),
    ("check_last_cmd", CFUNCTYPE(c_uint8, POINTER(VexilLl), c_uint8, c_uint8)),
    ("cap_abort", CFUNCTYPE(None, POINTER(VexilLl))),
    ("cap_start", CFUNCTYPE(c_uint8, POINTER(VexilLl), c_uint32, VEXIL_LL_CAP_CB, c_void_p)),
    ("cap_stop", CFUNCTYPE(c_uint8, POINTER(VexilLl))),
    ("dev_reset", CFUNCTYPE(c_uint8, POINTER(VexilLl), c_uint8)),
    ("reg_write", CFUNCTYPE(c_uint8, POINTER(VexilLl), c_uint8, c_uint32, c_void_p, c_uint16)),
    ("reg_read", CFUNCTYPE(c_uint8, POINTER(VexilLl), c_uint8, c_uint32, c_void_p, c_uint16)),
    ("param_set", CFUNCTYPE(c_uint8, POINTER(VexilLl), POINTER(VexilWireParam), c_int)),
    ("param_get", CFUNCTYPE(c_uint8, POINTER(VexilLl), POINTER(VexilWireParam), c_int)),
]


class VxRawFrinfo(_Record):
    c_name = "vx_raw_frinfo_t"
    _fields_ = [
        ("frlen", c_uint32),
        ("fridx", c_uint16),
        ("frfmt", c_uint16),
        ("width", c_uint16),
        ("height", c_uint16),
        ("temp_sensor", c_int16),
        ("temp_ib", c_uint16),
        ("reserved", c_uint32),
    ]


class VxStreamCfg(_Record):
    c_name = "vx_stream_cfg_t"
    _fields_ = [("max_frames", c_uint32)]


class VxStreamState(_Record):
    c_name = "vx_stream_state_t"
    _fields_ = [(name, c_uint32) for name in (
        "frames_assembled", "frames_queued", "frames_broken", "frames_dropped", "frames_ready",
        "frames_lost", "bytes_discarded", "reserved1", "start_time_sec", "start_time_usec")]


class VexilCapHealth(_Record):
    c_name = "vexil_cap_health_t"
    _fields_ = [("size", c_uint32), ("connection", c_uint32), ("frames_delivered", c_uint64)] + [
        (name, c_uint32) for name in (
            "frames_dropped", "frames_lost", "frames_broken", "broken_checksum", "broken_gap", "broken_length",
            "usb_timeouts", "usb_stalls", "usb_errors", "reserved0")] + [
        ("frame_rate", c_double), ("bytes_per_second", c_double), ("newest_frame_age_us", c_int64),
        ("latency_median_us", c_int64), ("latency_worst_us", c_int64)]


# ---- recording
VEXIL_REC_COMPRESS = 0x1


class VexilRecStats(_Record):
    c_name = "vexil_rec_stats_t"
    _fields_ = [
        ("frames_written", c_uint32),
        ("frames_dropped", c_uint32),
        ("frame_bytes", ctypes.c_uint64),
        ("file_bytes", ctypes.c_uint64),
        ("recording", c_uint8),
        ("write_failed", c_uint8),
        ("reserved0", c_uint16),
        ("reserved1", c_uint32),
    ]


class VexilFrameInfo(_Record):
    c_name = "vexil_frame_info_t"
    _fields_ = [
        ("frame_size", c_uint32),
        ("frame_format", c_uint16),
        ("frame_idx", c_uint16),
        ("width", c_uint32),
        ("height", c_uint32),
        ("bytes_per_pixel", c_uint8),
        ("reserved0", c_uint8),
        ("reserved1", c_uint16),
    ]


class VexilFrame(_Record):
    c_name = "vexil_frame_t"
    _fields_ = [
        ("frame_info", VexilFrameInfo),
        ("frame_data", POINTER(c_uint8)),
    ]


VEXIL_ON_FRAME_READY = CFUNCTYPE(None, POINTER(VexilDev), POINTER(VexilFrame))
VEXIL_ON_ERROR = CFUNCTYPE(c_uint8, POINTER(VexilDev), c_int, c_int)


VEXIL_TRANSFER_PROGRESS = CFUNCTYPE(None, c_uint32, c_uint32, c_void_p)


class VxLensParam(_Record):
    c_name = "vx_lens_param_t"
    _fields_ = [
        ("cx", c_double),
        ("cy", c_double),
        ("fx", c_double),
        ("fy", c_double),
        ("dcoeff", c_double * 5),
        ("img_w", c_int32),
        ("img_h", c_int32),
    ]


class VexilDrvOps(_Record):
    c_name = "vexil_drv_ops_t"


class VexilDrv(_Record):
    c_name = "vexil_drv_t"
    _fields_ = [
        ("name", c_char_p),
        ("code", c_char_p),
        ("ops", POINTER(VexilDrvOps)),
        ("dev", POINTER(VexilDev)),
        ("priv", c_void_p),
    ]


_DRV = POINTER(VexilDrv)
VexilDrvOps._fields_ = [
    ("init", CFUNCTYPE(c_int, _DRV, POINTER(VexilDev))),
    ("uninit", CFUNCTYPE(None, _DRV)),
    ("frame_get_info", CFUNCTYPE(c_uint8, _DRV, POINTER(VexilFrameInfo), POINTER(VxRawFrinfo))),
    ("frame_decode", CFUNCTYPE(c_int, _DRV, POINTER(c_float), c_int, c_int, POINTER(c_uint16), c_int,
                               POINTER(VexilFrameInfo))),
    ("lens_param_get", CFUNCTYPE(c_uint8, _DRV, POINTER(VxLensParam), c_int, c_int)),
    ("reserved5", CFUNCTYPE(c_int, _DRV)),
    ("reserved6", CFUNCTYPE(c_int, _DRV, c_int, c_int, c_int)),
    ("calib_load", CFUNCTYPE(c_int, _DRV, c_int, c_int, c_int)),
    ("reserved8", CFUNCTYPE(c_int, _DRV)),
    ("filter_enable", CFUNCTYPE(c_uint8, _DRV, c_int, c_void_p, c_int)),
    ("filter_disable", CFUNCTYPE(c_uint8, _DRV, c_int)),
]


class VexilCamParam(_Record):
    c_name = "vexil_cam_param_t"
    _fields_ = [(name, c_float) for name in ("cx", "cy", "fx", "fy", "scale")]


class VxCalibLen(_Record):
    c_name = "vx_calib_len_t"
    _fields_ = [
        ("map_x", POINTER(c_float)),
        ("map_y", POINTER(c_float)),
        ("count", c_int32),
        ("width", c_int32),
        ("height", c_int32),
        ("roi", c_int32 * 4),
        ("valid", c_uint8),
    ]


class VxCmap(_Record):
    c_name = "vx_cmap_t"
    _fields_ = [
        ("count", c_int32),
        ("min", c_int32),
        ("max", c_int32),
        ("scale", c_float),
        ("gray_scale", c_float),
        ("table", POINTER(c_uint32)),
    ]


def constants_enum(name, prefix, members, module):
    """An IntEnum of the header's constants `prefix` + each of `members`."""
    return enum.IntEnum(name, [(m, globals()[prefix + m]) for m in members.split()], module=module)


RECORDS = (VexilDev, VexilParam, VexilWireParam, VexilLl, VexilLlOps, VxRawFrinfo, VxStreamCfg,
           VxStreamState, VexilCapHealth, VexilFrameInfo, VexilFrame, VxLensParam, VexilDrv, VexilDrvOps, VexilCamParam,
           VxCalibLen, VxCmap)

# ---- prototypes: name -> (result type, argument types)
_P = POINTER
_DEV = _P(VexilDev)
_LL = _P(VexilLl)
_STREAM = c_void_p  # vx_stream_t is opaque

PROTOTYPES = {
    # logging (vx_log and vx_log_raw are variadic: only their result is declared)
    "vx_log": (None, None),
    "vx_log_raw": (None, None),
    "vx_log_enable": (c_uint8, [c_uint, c_uint, c_char_p]),
    "vx_log_disable": (c_int, []),
    "vexil_log_cfg": (None, [c_uint, c_uint, c_uint]),
    # library lifecycle and device handles
    "vexil_init": (None, [c_char_p]),
    "vexil_uninit": (None, []),
    "vexil_path_cfg": (c_int, [c_char_p]),
    "vexil_path_get": (c_char_p, []),
    "vexil_dev_list": (c_int, [_DEV, c_int]),
    "vexil_dev_open": (_DEV, [_DEV]),
    "vexil_dev_open_by_fd": (_DEV, [c_int]),
    "vexil_dev_close": (None, [_DEV]),
    "vexil_dev_reset": (c_uint8, [_DEV, c_int]),
    "vexil_dev_set_reconnect": (c_uint8, [_DEV, c_int]),
    "vexil_dev_get_drv": (_DRV, [_DEV]),
    "vexil_error_name": (c_char_p, [c_int]),
    # registers and parameters
    "vexil_reg_batch_write": (c_uint8, [_DEV, c_int, c_int, c_void_p, c_int]),
    "vexil_reg_batch_read": (c_uint8, [_DEV, c_int, c_int, c_void_p, c_int]),
    "vexil_param_batch_set": (c_uint8, [_DEV, _P(VexilParam), c_int]),
    "vexil_param_batch_get": (c_uint8, [_DEV, _P(VexilParam), c_int]),
    # low-level transport
    "vexil_ll_init": (c_uint8, []),
    "vexil_ll_uninit": (None, []),
    "vexil_ll_set_debug": (None, [c_int]),
    "vexil_ll_dev_list": (c_int, [_LL, c_int]),
    "vexil_ll_dev_open": (_LL, [_LL]),
    "vexil_ll_dev_open_by_fd": (_LL, [_LL]),
    "vexil_ll_dev_close": (None, [_LL]),
    "vexil_ll_exe_cmd": (c_uint8, [_LL, c_int, c_int, c_int, c_void_p, c_int, c_int]),
    "vexil_ll_check_last_cmd": (c_uint8, [_LL, c_int, c_int]),
    "vexil_ll_cap_abort": (None, [_LL]),
    "vexil_ll_cap_start": (c_uint8, [_LL, c_uint32, VEXIL_LL_CAP_CB, c_void_p]),
    "vexil_ll_cap_stop": (c_uint8, [_LL]),
    "vexil_ll_dev_reset": (c_uint8, [_LL, c_int]),
    "vexil_ll_reg_write": (c_uint8, [_LL, c_int, c_uint32, c_void_p, c_int]),
    "vexil_ll_reg_read": (c_uint8, [_LL, c_int, c_uint32, c_void_p, c_int]),
    "vexil_ll_param_set": (c_uint8, [_LL, _P(VexilWireParam), c_int]),
    "vexil_ll_param_get": (c_uint8, [_LL, _P(VexilWireParam), c_int]),
    # virtual camera
    "vexil_vcam_attach": (c_int, [c_char_p]),
    "vexil_vcam_detach_all": (None, []),
    # frame stream parser
    "vx_stream_create": (_STREAM, [_P(VxStreamCfg)]),
    "vx_stream_destroy": (None, [_STREAM]),
    "vx_stream_set_cfg": (None, [_STREAM, _P(VxStreamCfg)]),
    "vx_stream_get_cfg": (None, [_STREAM, _P(VxStreamCfg)]),
    "vx_stream_reset": (None, [_STREAM]),
    "vx_stream_feed_input": (c_uint8, [_STREAM, _P(c_uint8), c_uint32]),
    "vx_stream_fetch_frames": (c_int, [_STREAM, _P(c_uint8), c_uint32, c_int, _P(VxRawFrinfo), c_uint8]),
    "vx_stream_get_state": (None, [_STREAM, _P(VxStreamState)]),
    # capture
    "vexil_cap_set_frame_buffer": (c_uint8, [_DEV, c_void_p, c_int]),
    "vexil_cap_get_frame_buffer": (c_uint8, [_DEV, _P(c_void_p), _P(c_int)]),
    "vexil_cap_set_callback_on_frame_ready": (None, [_DEV, VEXIL_ON_FRAME_READY]),
    "vexil_cap_set_callback_on_error": (None, [_DEV, VEXIL_ON_ERROR]),
    "vexil_cap_is_ongoing": (c_uint8, [_DEV]),
    "vexil_cap_start": (c_uint8, [_DEV]),
    "vexil_cap_stop": (c_uint8, [_DEV]),
    "vexil_cap_get_frames": (c_int, [_DEV, c_int, c_void_p, c_int, _P(VexilFrameInfo)]),
    "vexil_cap_get_frame": (c_int, [_DEV, c_void_p, c_int, _P(VexilFrameInfo)]),
    "vexil_cap_snapshot": (c_uint8, [_DEV, c_void_p, c_int, _P(VexilFrameInfo)]),
    "vexil_cap_wait": (c_uint8, [_DEV, c_int]),
    "vexil_cap_get_stream_state": (c_uint8, [_DEV, _P(VxStreamState)]),
    "vexil_cap_get_health": (c_uint8, [_DEV, _P(VexilCapHealth)]),
    # recording
    "vexil_rec_start": (c_uint8, [_DEV, c_char_p, c_uint32, c_uint32]),
    "vexil_rec_stop": (c_uint8, [_DEV, _P(VexilRecStats)]),
    "vexil_rec_get_stats": (c_uint8, [_DEV, _P(VexilRecStats)]),
    "vexil_rec_compression_available": (c_uint8, []),
    # chip drivers
    "vexil_drv_find": (_DRV, [_DEV]),
    # frame conversion and filters
    "vexil_frame_get_distance": (c_int, [_DEV, _P(c_float), c_int, c_void_p, c_int, _P(VexilFrameInfo)]),
    "vexil_frame_get_gray": (c_int, [_DEV, _P(c_float), c_int, c_void_p, c_int, _P(VexilFrameInfo)]),
    "vexil_raw2dist": (None, [_P(c_float), c_int, c_void_p, c_int]),
    "vexil_raw2gray": (None, [_P(c_float), c_int, c_void_p, c_int]),
    "vexil_filter_enable": (c_int, [_DEV, c_int, c_void_p, c_int]),
    "vexil_filter_disable": (c_int, [_DEV, c_int]),
    # point clouds and lens undistortion
    "vexil_frame_get_pcl": (c_int, [_DEV, _P(c_float), c_int, _P(c_float), c_int, c_int, c_int,
                                    _P(VexilCamParam)]),
    "vexil_frame_get_pcl_xyzd": (c_int, [_DEV, _P(c_float), c_int, _P(c_float), c_int, c_int, c_int, c_uint8,
                                         _P(VexilCamParam)]),
    "vexil_depth_to_pcl": (c_int, [_P(c_float), c_int, _P(c_float), c_int, c_int, _P(VexilCamParam)]),
    "vx_calib_len_init_map": (c_int, [_P(VxCalibLen), _P(VxLensParam)]),
    "vx_calib_len_uninit_map": (None, [_P(VxCalibLen)]),
    "vx_calib_len_undistort": (c_uint8, [_P(VxCalibLen), _P(c_float), c_int, _P(c_float), c_int, c_int,
                                         c_float]),
    # colormaps
    "vx_cmap_init": (_P(c_uint32), [_P(VxCmap), c_int]),
    "vx_cmap_uninit": (None, [_P(VxCmap)]),
    "vx_cmap_set_range": (None, [_P(VxCmap), c_int, c_int]),
    "vx_cmap_get_color": (c_uint32, [_P(VxCmap), c_int]),
    "vx_cmap_get_gray": (c_uint32, [_P(VxCmap), c_int]),
    "vexil_cmap_float": (c_int, [c_void_p, c_int, _P(c_float), c_int, c_int, c_float, c_float]),
    # frame files
    "vexil_frame_save_distance": (c_uint8, [c_int, c_int, _P(c_float), c_int, c_int, c_int]),
    "vexil_frame_save_gray": (c_uint8, [c_int, c_int, _P(c_float), c_int, c_int, c_int]),
    "vexil_frame_load_distance": (c_int, [c_int, _P(c_float), c_int, _P(c_int), _P(c_int)]),
    "vexil_frame_load_gray": (c_int, [c_int, _P(c_float), c_int, _P(c_int), _P(c_int)]),
    # data transfer and firmware
    "vexil_firmware_upgrade": (c_int, [_DEV, c_uint8, c_uint16, c_char_p]),
    "vexil_data_download": (c_int, [_DEV, c_char_p, c_uint8, c_uint16, c_uint32]),
    "vexil_data_upload": (c_int, [_DEV, c_uint8, c_char_p]),
    "vexil_bin_data_write": (c_int, [_LL, c_uint8, c_uint16, c_uint32, c_char_p]),
    "vexil_bin_data_read": (c_int, [_LL, c_uint8, c_char_p]),
    "vexil_ll_firmware_upgrade": (c_int, [_LL, c_uint8, c_uint16, c_char_p]),
    "vexil_transfer_set_progress": (None, [VEXIL_TRANSFER_PROGRESS, c_void_p]),
    "al_get_data_info": (c_uint8, [_LL, c_uint16, c_void_p, c_int]),
    "al_get_data_payload": (c_uint8, [_LL, c_void_p, c_uint32]),
    "al_data_read_action_info": (c_int, [_LL, c_uint16, c_void_p]),
    "al_data_calc_crc": (c_uint16, [_P(c_uint8), c_uint16]),
    "al_data_build_file_buffer": (c_int, [c_char_p, _P(c_uint32)]),
    "al_data_send_action_info": (c_int, [_LL, c_uint16, c_void_p, _P(c_uint8)]),
}

# ---- layout checks
_PTR = ctypes.sizeof(c_void_p)
_DEV_SPEED = _PTR + 7

# (record, expected size or None, {field: expected offset})
LAYOUT = (
    (VexilParam, 24, {"param_val_len": 4, "param_val": 5}),
    (VexilWireParam, 20, {}),
    (VxRawFrinfo, 20, {"temp_sensor": 12}),
    (VxStreamState, 40, {}),
    (VexilCapHealth, 96, {"frames_delivered": 8, "frame_rate": 56, "latency_worst_us": 88}),
    (VexilRecStats, 32, {"recording": 24}),
    (VexilFrameInfo, 20, {"bytes_per_pixel": 16}),
    (VexilDev, None, {"fd": _PTR, "usb_speed": _DEV_SPEED, "product": _DEV_SPEED + 1 + 36,
                      "ident_text": _DEV_SPEED + 1 + 36 + 32, "version": _DEV_SPEED + 1 + 36 + 96,
                      "location_valid": VexilDev.reserved1.offset + 12}),
    (VexilLl, None, {"usb_speed": _DEV_SPEED}),
    (VexilLlOps, 17 * _PTR, {}),
    (VexilDrvOps, 11 * _PTR, {}),
    (VexilDrv, 5 * _PTR, {}),
    (VxLensParam, 9 * ctypes.sizeof(c_double) + 8, {}),
    (VexilCamParam, 5 * ctypes.sizeof(c_float), {}),
)


def layout_faults():
    """Returns a text for each record whose size or offsets differ from vexil.h."""
    faults = []
    for record, size, offsets in LAYOUT:
        if size is not None and ctypes.sizeof(record) != size:
            faults.append(f"sizeof({record.c_name}) is {ctypes.sizeof(record)}, expected {size}")
        for field, offset in offsets.items():
            actual = getattr(record, field).offset
            if actual != offset:
                faults.append(f"offsetof({record.c_name}, {field}) is {actual}, expected {offset}")
    return faults


_faults = layout_faults()
if _faults:
    raise ImportError("vexil: record layouts do not match vexil.h: " + "; ".join(_faults))

# What `from vexil import *` and the package namespace take: the constants.
__all__ = [name for name, value in list(globals().items())
           if name.startswith(("VEXIL_", "PARAM_")) and isinstance(value, (int, str))]
