/*
 * libvexil - host SDK of the vexil USB 2.0 time-of-flight depth camera.
 *
 * One flat C interface: list cameras, open one, configure it through device
 * parameters and sensor registers, stream raw frames and turn them into
 * distances, gray images and point clouds.
 *
 * General rules, unless a function says otherwise:
 *  - Results are an 8-bit true (1) / false (0), a pointer (NULL on failure),
 *    a count, or a negative code. No error state is kept for later; failures
 *    are explained in the log (see vx_log_enable / vexil_log_cfg).
 *  - Records passed in are owned by the caller and only borrowed for the
 *    duration of the call, unless documented otherwise.
 *  - Any application thread may call any function; calls on one device are
 *    not serialised by the library: use one thread per device, or lock.
 *  - No function lets a C++ exception or a crash cross this interface.
 */
#ifndef VEXIL_H
#define VEXIL_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VEXIL_API __declspec(dllexport)
#elif defined(__GNUC__)
#define VEXIL_API __attribute__((visibility("default")))
#else
#define VEXIL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Library version text, as printed in the start banner. */
#define VEXIL_VERSION_STRING "v1.30"

/* ==== logging ==== */

/** Severity levels. A threshold of VEXIL_LOG_OFF silences an output. */
enum vexil_log_level {
  VEXIL_LOG_TRC = 0, /**< per-transfer and per-packet tracing */
  VEXIL_LOG_DBG = 1, /**< step-by-step progress */
  VEXIL_LOG_INF = 2, /**< notable events */
  VEXIL_LOG_WRN = 3, /**< recoverable trouble */
  VEXIL_LOG_ERR = 4, /**< failed operations */
  VEXIL_LOG_OFF = 5  /**< no message has this level */
};

/** Threshold index: 0 console (standard output), 1 log file, 2 stored only. */
enum vexil_log_output { VEXIL_LOG_CONSOLE = 0, VEXIL_LOG_FILE = 1, VEXIL_LOG_SPARE = 2 };

/**
 * Writes one message: time stamp "YYYY/MM/DD hh:mm:ss.mmm[thread]", then
 * "[tag] ", then the formatted text (which carries its own line end) to each
 * output whose threshold is at most `level`. Safe from any thread; concurrent
 * messages never mix within a line.
 */
VEXIL_API void vx_log(unsigned level, const char *tag, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/** Like vx_log but without time stamp and tag. */
VEXIL_API void vx_log_raw(unsigned level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/**
 * Sets threshold `index` (0, 1 or 2) to `level`. For index 1 it also makes
 * sure a log file is open: `path` NULL keeps the open file or opens "vx.log";
 * the path of the open file keeps it; another path closes the old file and
 * opens the new one for appending. `path` is copied.
 * \returns 1 on success; 0 for an index above 2 (nothing changes) or when
 * the file cannot be opened (a line goes to standard error).
 */
VEXIL_API uint8_t vx_log_enable(unsigned index, unsigned level, const char *path);

/**
 * Sets all thresholds to 5 and closes the log file.
 * \returns the result of closing the file (0 on success), 0 when none was open.
 */
VEXIL_API int vx_log_disable(void);

/**
 * Sets the console and file thresholds (never renames an open file; opens
 * "vx.log" only when no file is open) and passes `usb_level` (same scale) to
 * the transport, which applies it to devices opened afterwards.
 */
VEXIL_API void vexil_log_cfg(unsigned console_level, unsigned file_level, unsigned usb_level);

/* ==== library lifecycle and device handles ==== */

/** USB speed codes of vexil_dev_t.usb_speed. */
enum vexil_usb_speed {
  VEXIL_SPEED_UNKNOWN = 0,
  VEXIL_SPEED_LOW = 1,
  VEXIL_SPEED_FULL = 2,
  VEXIL_SPEED_HIGH = 3,
  VEXIL_SPEED_SUPER = 4
};

/**
 * Public device record. The application owns it (or lets vexil_dev_open use
 * the library's default record); the library fills it. Zero it before use.
 */
typedef struct vexil_dev {
  void *handle;          /**< internal device state; NULL while closed */
  int32_t fd;            /**< must be 0 (system descriptors are not supported) */
  uint8_t usb_bus_num;   /**< USB bus number */
  uint8_t usb_port_num;  /**< USB port number */
  uint8_t usb_addr;      /**< USB device address */
  uint8_t usb_speed;     /**< enum vexil_usb_speed */
  uint8_t reserved0[36];
  char product[32];      /**< product text "<family>-<chip code>-<version>" (after open) */
  char ident_text[32];   /**< identification text (after open) */
  uint8_t ident_data[32];/**< identification bytes (after open) */
  uint8_t version[8];    /**< version block; bytes 2-3 (LE) are the firmware version */
  char *path;            /**< the library's data path prefix (after open); owned by the library */
  uint8_t reserved1[12];
  uint8_t location_valid;/**< 1 when bus/port/address name one camera */
  uint8_t free_on_close; /**< when set, closing also free()s the record; the library never sets it */
  uint8_t api_busy;      /**< 1 while a blocking call runs on this device */
} vexil_dev_t;

/** Capture error codes (see vexil_error_name). */
#define VEXIL_ERR_CAP_UNKNOWN (-10)
#define VEXIL_ERR_CAP_ERROR (-8)
#define VEXIL_ERR_CAP_STALL (-7)
#define VEXIL_ERR_CAP_TIMEOUT (-5)
#define VEXIL_OK 0
#define VEXIL_ERR_CAP_FRAME_DISCARD 3

/**
 * Starts the library: console threshold 3, log file `log_file` (or
 * "vexil_YYYYMMDD.log") with threshold 1, data path ".\", the transport and
 * the shared colormap. When the environment variable VEXIL_VCAM is set, the
 * virtual cameras it names replace the USB bus (docs/virtual-camera.md).
 * Call once, from one thread, before anything else.
 */
VEXIL_API void vexil_init(const char *log_file);

/** Stops the library; devices must be closed first. */
VEXIL_API void vexil_uninit(void);

/**
 * Sets the data path prefix (at most 255 characters are kept, exactly as
 * given) and creates its folders; both "/" and "\" separate folders.
 * \returns 0 when the folder exists or was created, -1 when creating failed.
 */
VEXIL_API int vexil_path_cfg(const char *path);

/** \returns the data path prefix; owned by the library, valid until the next vexil_path_cfg. */
VEXIL_API const char *vexil_path_get(void);

/**
 * Fills `dev_list[0..n)` with the cameras found (location only: product and
 * identification are read by vexil_dev_open). Records are zeroed up to `num`.
 * \returns the number of cameras found; 0 for a NULL array or `num` <= 0.
 */
VEXIL_API int vexil_dev_list(vexil_dev_t *dev_list, int num);

/**
 * Opens the camera named by `dev`'s location (or the first camera when the
 * location is not valid). With `dev` NULL the library's default record is
 * used; it must be closed before it is opened again. An open record is
 * closed first. The record must stay valid until vexil_dev_close.
 * \returns `dev` (or the default record) on success, NULL on failure (the
 * record's handle is then NULL).
 */
VEXIL_API vexil_dev_t *vexil_dev_open(vexil_dev_t *dev);

/** Not supported on this platform. \returns NULL. */
VEXIL_API vexil_dev_t *vexil_dev_open_by_fd(int fd);

/**
 * Closes the device: stops capture, closes the transport, waits up to 3 s
 * for blocking calls on other threads, releases the internal state. NULL or
 * closed records are left alone.
 */
VEXIL_API void vexil_dev_close(vexil_dev_t *dev);

/**
 * Resets part of the camera: 0 the whole camera, 1 the sensor chip, 3 the
 * USB interface (the library closes and reopens the camera itself), other
 * targets up to 8 are passed on. \returns 1 on success, 0 on failure or for
 * a target above 8. For target 3 the result is 1 when the device is open
 * again afterwards.
 */
VEXIL_API uint8_t vexil_dev_reset(vexil_dev_t *dev, int target);

struct vexil_drv;
/** \returns the driver row bound to an open device (owned by the library). */
VEXIL_API struct vexil_drv *vexil_dev_get_drv(vexil_dev_t *dev);

/** \returns the constant name of a capture error code, "**UNKNOWN**" for others. */
VEXIL_API const char *vexil_error_name(int code);

/* ==== registers and parameters ==== */

/** Device parameter ids. */
#define PARAM_DEV_MODE 0
#define PARAM_IDENT_TEXT 2
#define PARAM_PRODUCT 3
#define PARAM_IDENT_DATA 5
#define PARAM_VERSION 6
#define PARAM_CHIP_INFO 7
#define PARAM_CALIB_INFO 8
#define PARAM_CHIP_MODE 10
#define PARAM_FRAME_RATE 12
#define PARAM_INTG_TIME 13
#define PARAM_TEMPERATURE 15
#define PARAM_DECODE_FEEDBACK 17

/** Size of a parameter value in bytes. */
#define VEXIL_PARAM_VAL_SIZE 18

/** Public parameter item (24 bytes). Values are little-endian. */
typedef struct vexil_param {
  uint32_t param_id;     /**< parameter id; only the low 8 bits go on the wire */
  uint8_t param_val_len; /**< meaningful bytes in param_val */
  uint8_t param_val[VEXIL_PARAM_VAL_SIZE];
  uint8_t spare;
} vexil_param_t;

/** Wire parameter item (20 bytes). */
typedef struct vexil_wire_param {
  uint8_t id;
  uint8_t len;
  uint8_t val[VEXIL_PARAM_VAL_SIZE];
} vexil_wire_param_t;

/** Register target of the image sensor. */
#define VEXIL_REG_TARGET_SENSOR 1

/**
 * Writes `reg_cnt` consecutive 32-bit registers of `target` from `val_buf`
 * (4 bytes per register; only the low 16 bits of reg_cnt count). Blocks for
 * the USB exchange. \returns 1 when the camera acknowledged the write.
 */
VEXIL_API uint8_t vexil_reg_batch_write(vexil_dev_t *dev, int target, int reg_base, void *val_buf,
                                        int reg_cnt);

/** Reads `reg_cnt` registers into `val_buf` (4 bytes each). \returns 1 on success. */
VEXIL_API uint8_t vexil_reg_batch_read(vexil_dev_t *dev, int target, int reg_base, void *val_buf,
                                       int reg_cnt);

/** Writes `n` parameters in one command. `dev` must not be NULL. \returns 1 on success. */
VEXIL_API uint8_t vexil_param_batch_set(vexil_dev_t *dev, vexil_param_t *params, int n);

/**
 * Reads parameters: fill param_id of each item; on success param_val_len and
 * param_val hold the camera's answer. `dev` must not be NULL; `n` <= 0 sends
 * nothing and succeeds. \returns 1 on success.
 */
VEXIL_API uint8_t vexil_param_batch_get(vexil_dev_t *dev, vexil_param_t *params, int n);

/* ==== low-level transport ==== */

/** Low-level handle: the first part of every device's internal state. */
typedef struct vexil_ll {
  void *priv;            /**< transport-private state; NULL while closed */
  int32_t fd;            /**< 0 for USB */
  uint8_t usb_bus_num;
  uint8_t usb_port_num;
  uint8_t usb_addr;
  uint8_t usb_speed;
  uint8_t reserved0[36];
  const struct vexil_ll_ops *ops; /**< transport table; NULL until an open sets it */
  uint8_t location_valid;
  uint8_t spare[3];
} vexil_ll_t;

/**
 * Capture event callback: one call per finished bulk transfer, on the
 * device's event thread. `status` is 0 (data), -3 (cancelled), -5 (time-out),
 * -7 (stall) or -10 (other error); `data`/`len` are the bytes received
 * (valid during the call only).
 */
typedef void (*vexil_ll_cap_cb_t)(vexil_ll_t *ll, int status, uint8_t *data, int len, void *ctx);

/** Transport operation table: seventeen slots, in this order. */
typedef struct vexil_ll_ops {
  uint8_t (*init)(void);
  void (*uninit)(void);
  void (*set_debug)(int level);
  vexil_ll_t *(*dev_open)(vexil_ll_t *ll);
  vexil_ll_t *(*dev_open_by_fd)(vexil_ll_t *ll);
  void (*dev_close)(vexil_ll_t *ll);
  int (*dev_list)(vexil_ll_t *ll_list, int num);
  uint8_t (*exe_cmd)(vexil_ll_t *ll, uint8_t dir_out, uint8_t req, uint16_t val, void *buf, int len,
                     int timeout_ms);
  uint8_t (*check_last_cmd)(vexil_ll_t *ll, uint8_t req, uint8_t val);
  void (*cap_abort)(vexil_ll_t *ll);
  uint8_t (*cap_start)(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx);
  uint8_t (*cap_stop)(vexil_ll_t *ll);
  uint8_t (*dev_reset)(vexil_ll_t *ll, uint8_t target);
  uint8_t (*reg_write)(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf,
                       uint16_t reg_cnt);
  uint8_t (*reg_read)(vexil_ll_t *ll, uint8_t target, uint32_t reg_base, void *val_buf,
                      uint16_t reg_cnt);
  uint8_t (*param_set)(vexil_ll_t *ll, vexil_wire_param_t *params, int n);
  uint8_t (*param_get)(vexil_ll_t *ll, vexil_wire_param_t *params, int n);
} vexil_ll_ops_t;

/** The USB transport table (the default). */
VEXIL_API extern const vexil_ll_ops_t ll_op_usb;

/** Calls init of the default table. \returns its result (1 success). */
VEXIL_API uint8_t vexil_ll_init(void);
VEXIL_API void vexil_ll_uninit(void);
/** Maps a library log level to the USB stack's level for devices opened later. */
VEXIL_API void vexil_ll_set_debug(int level);
/** \returns the number of cameras filled into `ll_list` (0 for `num` <= 0). */
VEXIL_API int vexil_ll_dev_list(vexil_ll_t *ll_list, int num);
/** Opens `ll` (not NULL) through its own table or the default one. \returns `ll` or NULL. */
VEXIL_API vexil_ll_t *vexil_ll_dev_open(vexil_ll_t *ll);
VEXIL_API vexil_ll_t *vexil_ll_dev_open_by_fd(vexil_ll_t *ll);
/* The functions below do nothing and return 0 for a NULL handle. */
VEXIL_API void vexil_ll_dev_close(vexil_ll_t *ll);
/** One control transfer. \returns 1 when exactly `len` bytes moved. */
VEXIL_API uint8_t vexil_ll_exe_cmd(vexil_ll_t *ll, int dir_out, int req, int val, void *buf, int len,
                                   int timeout_ms);
/** \returns 1 when the camera acknowledged the last command (`req`, `val`). */
VEXIL_API uint8_t vexil_ll_check_last_cmd(vexil_ll_t *ll, int req, int val);
VEXIL_API void vexil_ll_cap_abort(vexil_ll_t *ll);
VEXIL_API uint8_t vexil_ll_cap_start(vexil_ll_t *ll, uint32_t arg, vexil_ll_cap_cb_t cb, void *ctx);
VEXIL_API uint8_t vexil_ll_cap_stop(vexil_ll_t *ll);
VEXIL_API uint8_t vexil_ll_dev_reset(vexil_ll_t *ll, int target);
VEXIL_API uint8_t vexil_ll_reg_write(vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                                     int reg_cnt);
VEXIL_API uint8_t vexil_ll_reg_read(vexil_ll_t *ll, int target, uint32_t reg_base, void *val_buf,
                                    int reg_cnt);
VEXIL_API uint8_t vexil_ll_param_set(vexil_ll_t *ll, vexil_wire_param_t *params, int n);
VEXIL_API uint8_t vexil_ll_param_get(vexil_ll_t *ll, vexil_wire_param_t *params, int n);

/* ==== virtual camera ==== */

/* ==== frame stream parser ==== */

/** Raw frame information (20 bytes): stream header bytes 8 to 27. */
typedef struct vx_raw_frinfo {
  uint32_t frlen;      /**< bytes of one frame */
  uint16_t fridx;      /**< the frame's own index */
  uint16_t frfmt;      /**< frame format */
  uint16_t width;
  uint16_t height;
  int16_t temp_sensor; /**< tenths of a degree Celsius */
  uint16_t temp_ib;    /**< illumination board, tenths of a degree Celsius */
  uint32_t reserved;
} vx_raw_frinfo_t;

/** Parser configuration. */
typedef struct vx_stream_cfg {
  uint32_t max_frames; /**< complete frames the ready list may hold */
} vx_stream_cfg_t;

/** Parser statistics; all zero after create and reset. */
typedef struct vx_stream_state {
  uint32_t frames_assembled;
  uint32_t frames_queued;
  uint32_t frames_broken;
  uint32_t frames_dropped;
  uint32_t frames_ready;
  uint32_t reserved0;
  uint32_t bytes_discarded;
  uint32_t reserved1;
  uint32_t start_time_sec;
  uint32_t start_time_usec;
} vx_stream_state_t;

/** Opaque parser object. */
typedef struct vx_stream vx_stream_t;

/** \returns a new parser (owned by the caller, release with vx_stream_destroy) or NULL. */
VEXIL_API vx_stream_t *vx_stream_create(const vx_stream_cfg_t *cfg);
VEXIL_API void vx_stream_destroy(vx_stream_t *stream);
VEXIL_API void vx_stream_set_cfg(vx_stream_t *stream, const vx_stream_cfg_t *cfg);
VEXIL_API void vx_stream_get_cfg(vx_stream_t *stream, vx_stream_cfg_t *cfg);
VEXIL_API void vx_stream_reset(vx_stream_t *stream);
/** Consumes `len` bytes. \returns 1 when at least one frame is ready. One feeding thread at a time. */
VEXIL_API uint8_t vx_stream_feed_input(vx_stream_t *stream, const uint8_t *data, uint32_t len);
/** Takes (or with `peek` looks at) up to `frames` ready frames. \returns the number of frames. */
VEXIL_API int vx_stream_fetch_frames(vx_stream_t *stream, uint8_t *buf, uint32_t buf_len, int frames,
                                     vx_raw_frinfo_t *info, uint8_t peek);
VEXIL_API void vx_stream_get_state(vx_stream_t *stream, vx_stream_state_t *state);

/* ==== capture ==== */

/** Public frame information (20 bytes), filled by the device's driver. */
typedef struct vexil_frame_info {
  uint32_t frame_size;   /**< bytes of raw frame data */
  uint16_t frame_format;
  uint16_t frame_idx;
  uint32_t width;
  uint32_t height;
  uint8_t bytes_per_pixel;
  uint8_t reserved0;
  uint16_t reserved1;
} vexil_frame_info_t;

/** A frame as the frame-ready callback sees it; `frame_data` is valid during the call only. */
typedef struct vexil_frame {
  vexil_frame_info_t frame_info;
  uint8_t *frame_data;
} vexil_frame_t;

/** Frame-ready callback; runs on the application thread inside the capture calls. */
typedef void (*vexil_on_frame_ready_t)(vexil_dev_t *dev, vexil_frame_t *frame);
/** Error callback; returns 1 to go on capturing, 0 to stop. */
typedef uint8_t (*vexil_on_error_t)(vexil_dev_t *dev, int code, int detail);

/** Frame buffer unit: vexil_cap_set_frame_buffer's size is counted in these. */
#define VEXIL_FRAME_BUFFER_UNIT 307200

/**
 * Sizes the ready-frame list: `size` / VEXIL_FRAME_BUFFER_UNIT frames (the
 * buffer pointer is not used; frames are held by the library). Not allowed
 * while capturing. \returns 1 on success, 0 otherwise.
 */
VEXIL_API uint8_t vexil_cap_set_frame_buffer(vexil_dev_t *dev, void *buf, int size);
/** Reports the frame list size in bytes; `*buf` becomes NULL. \returns 1. */
VEXIL_API uint8_t vexil_cap_get_frame_buffer(vexil_dev_t *dev, void **buf, int *size);
/** Sets (NULL removes) the frame-ready callback. */
VEXIL_API void vexil_cap_set_callback_on_frame_ready(vexil_dev_t *dev, vexil_on_frame_ready_t cb);
/** Sets (NULL removes) the error callback. */
VEXIL_API void vexil_cap_set_callback_on_error(vexil_dev_t *dev, vexil_on_error_t cb);
/** \returns 1 while the device is capturing. */
VEXIL_API uint8_t vexil_cap_is_ongoing(vexil_dev_t *dev);
/** Starts streaming (a frame buffer of at least 2 frames must be set). \returns 1 on success. */
VEXIL_API uint8_t vexil_cap_start(vexil_dev_t *dev);
/** Stops streaming. \returns 1 for an open device (also when the camera did not acknowledge). */
VEXIL_API uint8_t vexil_cap_stop(vexil_dev_t *dev);
/**
 * Waits for `frames` frames and copies them, packed, into `buf` (frames that
 * do not fit are still taken). `info` (may be NULL) receives the first
 * frame's description. Waits at most 100*n + 2000 + n*frame period ms.
 * \returns the number of frames delivered, -1 for wrong arguments, -2 when
 * not capturing, or a pending negative capture error code.
 */
VEXIL_API int vexil_cap_get_frames(vexil_dev_t *dev, int frames, void *buf, int size,
                                   vexil_frame_info_t *info);
/** Takes at most one ready frame without waiting. \returns 1, 0, or as vexil_cap_get_frames. */
VEXIL_API int vexil_cap_get_frame(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info);
/** One frame, starting and stopping capture around it when needed. \returns 1 when delivered. */
VEXIL_API uint8_t vexil_cap_snapshot(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info);
/**
 * Runs the callbacks on this thread until capture stops or `timeout_ms`
 * passes (0: no limit). \returns 1 when capture stopped, 0 on time-out or
 * when not capturing.
 */
VEXIL_API uint8_t vexil_cap_wait(vexil_dev_t *dev, int timeout_ms);

/* ==== chip drivers ==== */

/** Lens intrinsics and distortion (k1, k2, p1, p2, k3) for an image size. */
typedef struct vx_lens_param {
  double cx;
  double cy;
  double fx;
  double fy;
  double dcoeff[5];
  int32_t img_w;
  int32_t img_h;
} vx_lens_param_t;

struct vexil_drv_ops;

/** Driver registry row (static data of the library). */
typedef struct vexil_drv {
  const char *name;                /**< for log lines */
  const char *code;                /**< chip code matched against the product text */
  const struct vexil_drv_ops *ops; /**< operation table */
  vexil_dev_t *dev;                /**< the device served now */
  void *priv;                      /**< driver-private data */
} vexil_drv_t;

/** Driver operations, eleven slots; each gets the row first. A slot may be NULL. */
typedef struct vexil_drv_ops {
  int (*init)(vexil_drv_t *drv, vexil_dev_t *dev);
  void (*uninit)(vexil_drv_t *drv);
  uint8_t (*frame_get_info)(vexil_drv_t *drv, vexil_frame_info_t *info, const vx_raw_frinfo_t *raw);
  int (*frame_decode)(vexil_drv_t *drv, float *dst, int dst_size, int type, const uint16_t *src,
                      int src_size, const vexil_frame_info_t *info);
  uint8_t (*lens_param_get)(vexil_drv_t *drv, vx_lens_param_t *lens, int width, int height);
  int (*reserved5)(vexil_drv_t *drv);
  int (*reserved6)(vexil_drv_t *drv, int a, int b, int c);
  int (*calib_load)(vexil_drv_t *drv, int a, int b, int c);
  int (*reserved8)(vexil_drv_t *drv);
  uint8_t (*filter_enable)(vexil_drv_t *drv, int id, void *arg, int arg_size);
  uint8_t (*filter_disable)(vexil_drv_t *drv, int id);
} vexil_drv_ops_t;

/** Output types of frame_decode. */
#define VEXIL_DECODE_DISTANCE 1
#define VEXIL_DECODE_GRAY 2

VEXIL_API extern const vexil_drv_ops_t g_vexil_driver_op_ti;
VEXIL_API extern const vexil_drv_ops_t g_vexil_driver_op_epc;

/** \returns the registry row whose chip code is the middle part of `dev->product`, or NULL. */
VEXIL_API vexil_drv_t *vexil_drv_find(vexil_dev_t *dev);

/* ==== frame conversion and filters ==== */

/* ==== point clouds and lens undistortion ==== */

/* ==== colormaps ==== */

/* ==== frame files ==== */

/* ==== data transfer and firmware ==== */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXIL_H */
