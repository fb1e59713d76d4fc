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
  uint8_t api_busy;      /**< non-zero (the number of calls) while blocking calls run on this device */
} vexil_dev_t;

/** Capture error codes (see vexil_error_name). */
#define VEXIL_ERR_CAP_UNKNOWN (-10) /**< a transfer failed otherwise (an unplugged camera); capture ended */
#define VEXIL_ERR_CAP_ERROR (-8)
#define VEXIL_ERR_CAP_STALL (-7)    /**< the bulk endpoint stalled; capture ended */
#define VEXIL_ERR_CAP_TIMEOUT (-5)  /**< more than 64 transfer time-outs in a row, no data between them; capture ended */
#define VEXIL_OK 0
/**
 * Frames were lost and capture goes on; the error callback's detail is the
 * number of frames lost so far in this capture (the larger of the stream
 * state's frames_broken and frames_lost).
 */
#define VEXIL_ERR_CAP_FRAME_DISCARD 3
/**
 * Reconnection (vexil_dev_set_reconnect): the camera that left the bus came
 * back within the wait, was reopened with the writes the application made
 * restored, and capture runs again; the detail is the new connection number
 * (2 after the first reconnection). Every frame handed out after this report
 * comes from the new connection.
 */
#define VEXIL_ERR_CAP_RECONNECTED 4
/**
 * Reconnection (vexil_dev_set_reconnect): the camera did not come back
 * within the wait (or could not be reopened and restarted); capture has
 * ended for good. The detail is the wait in milliseconds.
 */
#define VEXIL_ERR_CAP_GONE (-12)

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
 * Closes the device: ends the reconnect watcher (vexil_dev_set_reconnect),
 * stops capture, refuses new calls on the record, waits
 * up to 3 s for calls running on other threads (logging "api wait timeout"
 * when one outlasts the wait), and sets the record's handle to NULL. The
 * transport, driver and internal state are released at once, or by the last
 * of those calls when it returns: never while one runs. After close returns
 * the library no longer touches the record, except one with `free_on_close`
 * set, which it frees together with the state. NULL or closed records, and
 * records whose close has already begun on another thread, are left alone.
 * Call from the thread that opened the device (or one ordered with it).
 */
VEXIL_API void vexil_dev_close(vexil_dev_t *dev);

/**
 * Resets part of the camera: 0 the whole camera, 1 the sensor chip, 3 the
 * USB interface (the library closes and reopens the camera itself; a capture
 * that ran is over), other targets up to 8 are passed on. \returns 1 on
 * success, 0 on failure or (logged, nothing sent) for a target outside 0 to
 * 8. For target 3 the result is 1 when the device is open again afterwards.
 */
VEXIL_API uint8_t vexil_dev_reset(vexil_dev_t *dev, int target);

/**
 * Reconnecting after an unplug, per device; off after vexil_dev_open. With
 * `wait_ms` above 0 (at most 3600000): when the camera leaves the bus during
 * capture, the error is reported as without reconnecting (VEXIL_ERR_CAP_UNKNOWN
 * to the error callback), then a watcher thread of this device looks for the
 * same camera (same product, identification text and identification bytes,
 * on any bus and port) for up to `wait_ms`. When it comes back, the watcher
 * reopens it, writes again every register and parameter that a successful
 * vexil_reg_batch_write / vexil_param_batch_set on this record wrote since
 * the open (the last value of each register and parameter id, in the order
 * of those last writes, at most 4096 registers; the chip layer's register
 * configuration is among them; a successful vexil_dev_reset of target 0
 * forgets all writes before it, of target 1 the register writes), restarts
 * capture and reports
 * VEXIL_ERR_CAP_RECONNECTED; otherwise it reports VEXIL_ERR_CAP_GONE. Until
 * then vexil_cap_is_ongoing stays 1 and the capture calls wait as for
 * frames; calls that use the camera fail while it is away. A capture stopped
 * in the meantime (vexil_cap_stop, an error callback returning 0) is not
 * restarted, but the camera is still reopened. 0 turns it off and ends the
 * watcher (a reconnection in progress is abandoned). vexil_dev_close ends
 * the watcher within its own bound. Call from the thread that opened the
 * device. \returns 1 on success, 0 for a device that is not open or a
 * `wait_ms` out of range (logged).
 */
VEXIL_API uint8_t vexil_dev_set_reconnect(vexil_dev_t *dev, int wait_ms);

struct vexil_drv;
/**
 * \returns the open device's own driver row, NULL when the record is not
 * open. The row's `dev` is this record and its `priv` this device's driver
 * instance; two devices of the same chip code have two rows. The row is
 * owned by the library and valid until vexil_dev_close (do not keep it past
 * that). Any thread.
 */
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
  uint32_t param_id;     /**< parameter id, 0 to 255 (the wire's 8 bits; larger ids are refused) */
  uint8_t param_val_len; /**< meaningful bytes in param_val, 0 to 18 */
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

/*
 * Register calls: `target` 0 to 255, `reg_base` (the first register's
 * number) 0 or above, and the last register at most 0xFFFFFFFF. A read takes
 * `reg_cnt` 0 to 65535 registers, a write 0 to 16382 (its one block of a
 * 7-byte head and 4 bytes a register must fit a 65535-byte transfer). A count
 * of 0 succeeds without sending anything. Arguments outside these ranges, or
 * a NULL `val_buf` with registers to move, are refused (logged, nothing sent,
 * nothing written). Any thread; blocks for the USB exchange.
 */

/**
 * Writes `reg_cnt` consecutive 32-bit registers of `target` from `val_buf`
 * (4 bytes per register, read during the call only).
 * \returns 1 when the camera acknowledged the write.
 */
VEXIL_API uint8_t vexil_reg_batch_write(vexil_dev_t *dev, int target, int reg_base, void *val_buf,
                                        int reg_cnt);

/** Reads `reg_cnt` registers into `val_buf` (4 bytes each, owned by the caller). \returns 1 on success. */
VEXIL_API uint8_t vexil_reg_batch_read(vexil_dev_t *dev, int target, int reg_base, void *val_buf,
                                       int reg_cnt);

/**
 * Writes `n` parameters in one command (`n` 0 to 3276, as 20 bytes each must
 * fit one transfer; 0 sends nothing and succeeds). Ids above 255, value
 * lengths above 18 and negative counts are refused (logged, nothing sent).
 * `dev` must not be NULL. \returns 1 on success.
 */
VEXIL_API uint8_t vexil_param_batch_set(vexil_dev_t *dev, vexil_param_t *params, int n);

/**
 * Reads parameters: fill param_id (0 to 255) of each item; on success
 * param_val_len and param_val hold the camera's answer. `dev` must not be
 * NULL; `n` 0 sends nothing and succeeds, a negative `n` or an id above 255
 * is refused (logged, nothing sent). \returns 1 on success.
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
/*
 * The functions below do nothing and return 0 for a NULL handle. Arguments
 * wider than their wire field are refused (logged, nothing sent), never cut:
 * `req` 0 to 255; `val` 0 to 65535 (0 to 255 for vexil_ll_check_last_cmd);
 * `len` 0 to 65535 with a buffer whenever `len` > 0; `timeout_ms` 0 or
 * above; reset and register `target` 0 to 255; register counts and ranges as
 * for vexil_reg_batch_read/write; parameter counts 0 or above (at most 3276
 * for vexil_ll_param_set). Register and parameter counts of 0 succeed without
 * sending anything.
 */
VEXIL_API void vexil_ll_dev_close(vexil_ll_t *ll);
/** One control transfer (`dir_out` non-zero: host to camera). \returns 1 when exactly `len` bytes moved. */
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

/*
 * Virtual cameras: camera models served in-process by the transport table
 * ll_op_vcam, which is the USB transport of ll_op_usb over an in-process bus
 * instead of libusb: the same commands, ring of 32 bulk transfers, event
 * thread, log lines and results. They let applications and tests run without
 * hardware. The setting text (the same as in the VEXIL_VCAM environment
 * variable, which vexil_init reads) is described in docs/virtual-camera.md;
 * "2" names two default cameras.
 */

/** The virtual transport table. */
VEXIL_API extern const vexil_ll_ops_t ll_op_vcam;

/**
 * Attaches the virtual cameras that `setting` names, after those already
 * attached, and makes ll_op_vcam the default transport table, so that
 * vexil_dev_list and vexil_dev_open see virtual cameras instead of USB ones.
 * The library owns the cameras. Safe from any thread.
 *
 * 
eturns the number of virtual cameras attached now, or -1 (with a log
 * line, nothing attached, the default table unchanged) for a NULL or bad
 * setting, or for one that names a bus and port already taken.
 */
VEXIL_API int vexil_vcam_attach(const char *setting);

/**
 * Detaches every virtual camera and makes the USB table the default again.
 * Devices still open on a virtual camera stay valid but behave as unplugged:
 * their commands fail and their capture ends with VEXIL_ERR_CAP_UNKNOWN
 * events; close them as usual. Safe from any thread.
 */
VEXIL_API void vexil_vcam_detach_all(void);

/**
 * Ground truth of a frame of an in-process virtual camera that shows its
 * time-of-flight sensor (EPC cameras by default; docs/virtual-camera.md,
 * "The scene"). For the frame whose index is `frame_idx` (the frame_idx of
 * vexil_frame_info_t), one of the last 64 frames the camera made, writes
 * width x height values in sorted order (row 0 at the top, row after row):
 * into `distance` the true radial distance in meters from the lens along
 * each pixel's ray (0 where nothing is in view; the mean over the pixels a
 * binned pixel combines), into `amplitude` the noise-free DCS amplitude in
 * ADC steps (for gray frames the active light). Either pointer may be NULL;
 * `count` is the capacity of each, in floats. The caller owns both arrays.
 *
 * Returns width x height, or -1 (nothing written) when `dev` is not open on
 * a virtual camera, the camera sends the counter pattern, the frame is not
 * among the last 64, or `count` is too small. Safe from any thread.
 */
VEXIL_API int vexil_vcam_frame_truth(vexil_dev_t *dev, uint32_t frame_idx, float *distance,
                                     float *amplitude, int count);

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
  uint32_t frames_assembled; /**< frames whose last byte arrived */
  uint32_t frames_queued;    /**< frames moved to the ready list */
  uint32_t frames_broken;    /**< incomplete frames discarded because of a stream fault */
  uint32_t frames_dropped;   /**< complete frames discarded because the ready list was full */
  uint32_t frames_ready;     /**< frames in the ready list now */
  /**
   * Frames the camera sent that never arrived whole, whatever the fault (a
   * damaged header, payload or packet sequence): the gaps in the frame index
   * between one assembled frame and the next (a jump of 32768 or more is
   * taken as a restart of the camera's count, not as a loss). Broken frames
   * are among them; dropped frames are not. A loss at the end of a stream
   * shows once the next frame arrives.
   */
  uint32_t frames_lost;
  uint32_t bytes_discarded;  /**< bytes thrown away: skipped, in broken and in dropped frames */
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
/**
 * Consumes `len` bytes. \returns 1 when at least one frame is ready. One feeding thread at a time.
 * Frames announced longer than 16 MiB are not assembled: they count as broken.
 */
VEXIL_API uint8_t vx_stream_feed_input(vx_stream_t *stream, const uint8_t *data, uint32_t len);
/**
 * Takes (or with `peek` looks at) up to `frames` ready frames, oldest first, packing their bytes
 * into `buf` as far as `buf_len` allows; `info` (may be NULL) receives the first frame's information.
 * A NULL `buf` takes the frames without copying; with `peek` it only counts them (`info` untouched).
 * \returns the number of frames, also when the buffer held less than their bytes.
 */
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

/**
 * A frame as the frame-ready callback sees it. `frame_data` points into the
 * library's own store of the frame and is valid during the call only; the
 * callback may read and overwrite it, and must copy what it keeps.
 */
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
 * while capturing; a negative `size` is refused (logged).
 * \returns 1 on success, 0 otherwise.
 */
VEXIL_API uint8_t vexil_cap_set_frame_buffer(vexil_dev_t *dev, void *buf, int size);
/** Reports the frame list size in bytes; `*buf` becomes NULL. \returns 1. */
VEXIL_API uint8_t vexil_cap_get_frame_buffer(vexil_dev_t *dev, void **buf, int *size);
/** Sets (NULL removes) the frame-ready callback. */
VEXIL_API void vexil_cap_set_callback_on_frame_ready(vexil_dev_t *dev, vexil_on_frame_ready_t cb);
/** Sets (NULL removes) the error callback. */
VEXIL_API void vexil_cap_set_callback_on_error(vexil_dev_t *dev, vexil_on_error_t cb);
/**
 * \returns 1 while frames may still come: capture was started and neither
 * vexil_cap_stop, a transfer fault (stall, unplug, the time-out limit), the
 * error callback nor an interface reset (vexil_dev_reset target 3) ended it;
 * also 1 while the reconnect watcher looks for a camera that left the bus
 * (vexil_dev_set_reconnect). After such an end vexil_cap_stop still returns
 * the device to idle. Any thread.
 */
VEXIL_API uint8_t vexil_cap_is_ongoing(vexil_dev_t *dev);
/** Starts streaming (a frame buffer of at least 2 frames must be set). \returns 1 on success. */
VEXIL_API uint8_t vexil_cap_start(vexil_dev_t *dev);
/**
 * Stops streaming: the transfers are cancelled and capture ends on the host
 * whatever the camera answers, so vexil_cap_is_ongoing is 0 afterwards and
 * vexil_dev_close does not ask the camera again. Blocks for at most the
 * camera's busy limit (30 s). Call from one application thread, not from a
 * callback. \returns 1 when stopped (or not capturing), 0 for a closed
 * device or when the camera did not acknowledge the stop of a capture that
 * was running (logged); a capture already ended by a capture error stops
 * with 1.
 */
VEXIL_API uint8_t vexil_cap_stop(vexil_dev_t *dev);
/**
 * Waits for `frames` frames and copies them, packed, into `buf` (frames that
 * do not fit are still taken). `info` (may be NULL) receives the first
 * frame's description. Waits at most 100*n + 2000 + n*frame period ms.
 * \returns the number of frames delivered, -1 for wrong arguments (`frames`
 * 0 or below, a negative `size`), -2 when not capturing, or a pending
 * negative capture error code.
 */
VEXIL_API int vexil_cap_get_frames(vexil_dev_t *dev, int frames, void *buf, int size,
                                   vexil_frame_info_t *info);
/** Takes at most one ready frame without waiting (`size` 0 or above). \returns 1, 0, or as vexil_cap_get_frames. */
VEXIL_API int vexil_cap_get_frame(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info);
/** One frame, starting and stopping capture around it when needed (`size` 0 or above). \returns 1 when delivered. */
VEXIL_API uint8_t vexil_cap_snapshot(vexil_dev_t *dev, void *buf, int size, vexil_frame_info_t *info);
/**
 * Runs the callbacks on this thread until capture stops or `timeout_ms`
 * passes (0: no limit; negative: refused); a capture whose camera is being
 * looked for after an unplug has not stopped. \returns 1 when capture stopped,
 * 0 on time-out, for a refused time-out or when not capturing.
 */
VEXIL_API uint8_t vexil_cap_wait(vexil_dev_t *dev, int timeout_ms);

/**
 * Copies the frame stream parser's statistics of the current (or last)
 * capture: frames assembled, broken, lost (every frame that never arrived
 * whole, see vx_stream_state_t.frames_lost), dropped because the frame list
 * was full, and so on. Any thread, also while capturing.
 * \returns 1 for an open device, 0 otherwise.
 */
VEXIL_API uint8_t vexil_cap_get_stream_state(vexil_dev_t *dev, vx_stream_state_t *state);

/**
 * Health of a device's capture, for progress displays and monitoring.
 * Counts run from vexil_cap_start and go on across reconnections; the
 * measured values cover the last second of the library's clock. The record
 * grows at its end: set `size` to sizeof(vexil_cap_health_t) of the header
 * you build with; the library fills that many bytes at most and sets `size`
 * to the bytes it filled.
 */
typedef struct vexil_cap_health {
  uint32_t size;              /**< in: bytes of the caller's record; out: bytes filled */
  uint32_t connection;        /**< 1 for the connection made by vexil_dev_open, +1 per reconnection */
  uint64_t frames_delivered;  /**< frames handed to the application (into its buffer or its frame-ready callback) */
  uint32_t frames_dropped;    /**< complete frames discarded because the frame list was full */
  uint32_t frames_lost;       /**< frames the camera sent that never arrived whole (see vx_stream_state_t) */
  uint32_t frames_broken;     /**< frames discarded half-built: the sum of the three below */
  uint32_t broken_checksum;   /**< ... because a header or payload checksum failed */
  uint32_t broken_gap;        /**< ... because packets were missing */
  uint32_t broken_length;     /**< ... because their announced length cannot be assembled */
  uint32_t usb_timeouts;      /**< stream transfers that timed out */
  uint32_t usb_stalls;        /**< stream transfers that ended on a stalled endpoint */
  uint32_t usb_errors;        /**< stream transfers that failed otherwise (a camera that left the bus) */
  uint32_t reserved0;
  double frame_rate;          /**< frames that arrived in the last second */
  double bytes_per_second;    /**< stream bytes received in the last second */
  int64_t newest_frame_age_us;  /**< microseconds since the newest frame arrived; -1 before the first */
  int64_t latency_median_us;  /**< from a frame's last byte arriving to the application taking it, median over
                                   the frames taken in the last second; -1 when none was taken */
  int64_t latency_worst_us;   /**< the same, the largest; -1 when none was taken */
} vexil_cap_health_t;

/**
 * Fills `health` (see vexil_cap_health_t for `size`) for an open device,
 * capturing or not. Any thread, also while capturing. \returns 1 for an
 * open device and a `size` of at least 8, 0 otherwise (nothing filled).
 */
VEXIL_API uint8_t vexil_cap_get_health(vexil_dev_t *dev, vexil_cap_health_t *health);

/* ==== recording ==== */

/** Flag of vexil_rec_start: compress frame chunks (zstd); see vexil_rec_compression_available. */
#define VEXIL_REC_COMPRESS 0x1u

/** Progress of a recording. */
typedef struct vexil_rec_stats {
  uint32_t frames_written; /**< frames in the file */
  uint32_t frames_dropped; /**< frames not recorded: the writer's queue was full, or writing failed */
  uint64_t frame_bytes;    /**< raw frame bytes recorded */
  uint64_t file_bytes;     /**< bytes written to the file */
  uint8_t recording;       /**< 1 while the recording runs */
  uint8_t write_failed;    /**< 1 once a write to the file failed (disk full, ...) */
  uint16_t reserved0;
  uint32_t reserved1;
} vexil_rec_stats_t;

/**
 * Starts recording on an open device into a new file at `path` (replaced
 * when it exists; format in docs/recording.md): first the device's identity,
 * the parameters it reports and its sensor register image (read now, so the
 * call blocks for those commands), then every frame the parser completes
 * from now on, exactly as delivered, with its raw frame information, a host
 * time stamp and the parser's statistics. Capture may run already or start
 * later; frames arrive only while capturing. A writer thread of the
 * recording writes the file: the USB event thread only copies each frame
 * into a bounded queue, and a frame that finds the queue full is counted in
 * frames_dropped instead of waiting. For an EPC camera the chip layer's
 * configuration and the camera's calibration files in the data folder are
 * recorded too. `path` is read during the call only; the library owns the
 * recording until vexil_rec_stop or vexil_dev_close. `flags`: 0 or
 * VEXIL_REC_COMPRESS. `max_frames`: after this many frames the recording takes no more (it
 * stays open until vexil_rec_stop); 0 for no limit.
 * \returns 1 when recording, 0 for a closed device, a NULL or unwritable
 * path, unknown flags, compression not built in, or a recording already
 * running on this device. Any application thread.
 */
VEXIL_API uint8_t vexil_rec_start(vexil_dev_t *dev, const char *path, uint32_t flags, uint32_t max_frames);

/**
 * Ends the device's recording: the frames queued are written, then the
 * index, and the file is closed. `stats` (may be NULL) receives the final
 * figures. Closing the device ends a recording the same way.
 * \returns 1 when a recording ended and its file is whole, 0 when none ran
 * or writing failed (the file is then readable up to its last whole chunk).
 * Any application thread, also from inside the frame-ready callback.
 */
VEXIL_API uint8_t vexil_rec_stop(vexil_dev_t *dev, vexil_rec_stats_t *stats);

/**
 * Copies the running recording's figures into `stats`. Any thread.
 * \returns 1 while a recording runs, 0 otherwise (stats zeroed).
 */
VEXIL_API uint8_t vexil_rec_get_stats(vexil_dev_t *dev, vexil_rec_stats_t *stats);

/** \returns 1 when this build writes and reads compressed recordings. */
VEXIL_API uint8_t vexil_rec_compression_available(void);

/** How much of a recording could be read (vexil_rec_info_t.completeness). */
#define VEXIL_REC_COMPLETE 0  /**< index and trailer present */
#define VEXIL_REC_TRUNCATED 1 /**< cut short (a crash): readable up to its last whole chunk */
#define VEXIL_REC_DAMAGED 2   /**< a chunk failed its CRC or is malformed: readable up to the chunk before */

/** What vexil_rec_read_info finds in a recording. */
typedef struct vexil_rec_info {
  uint16_t version;         /**< file format version */
  uint8_t compressed;       /**< frame chunks may be compressed */
  uint8_t completeness;     /**< VEXIL_REC_COMPLETE, _TRUNCATED or _DAMAGED */
  uint8_t usb_bus, usb_port, usb_addr, usb_speed;
  uint64_t start_time_us;   /**< wall clock at the start, microseconds since 1970 (UTC) */
  char product[32];
  char ident_text[32];
  uint8_t ident_data[32];
  uint8_t version_block[8];
  uint32_t param_count;     /**< parameters recorded; the first 32 are in params */
  vexil_param_t params[32];
  uint8_t register_target;
  uint8_t reserved0[3];
  uint32_t register_base;
  uint32_t register_count;  /**< registers recorded; the first 256 are in registers */
  uint32_t registers[256];
  uint32_t chip_config_bytes;
  uint32_t calibration_files;
  char chip_config[1024];          /**< the chip configuration's text ("name=value" lines), cut to fit, terminated */
  char calibration_names[16][64];  /**< names of the first 16 calibration files, cut to fit, terminated */
  uint32_t frame_count;     /**< whole frames readable */
  uint32_t frames_dropped;  /**< frames the recorder could not record (from the index; 0 without one) */
  uint64_t frame_bytes;     /**< raw bytes of the readable frames */
  uint64_t valid_bytes;     /**< file bytes up to the end of the last whole chunk */
  uint64_t duration_us;     /**< host time of the last frame, from the start of the recording */
  uint16_t first_frame_idx; /**< frame index of the first and the last frame */
  uint16_t last_frame_idx;
  uint32_t index_gaps;      /**< frames missing between consecutive frame indexes (a jump of 32768 or more is a restart, not counted) */
  char problem[128];        /**< why the recording is not complete; empty when it is */
} vexil_rec_info_t;

/**
 * Reads the header and the index summary of the recording at `path` into
 * `info`. Any thread; needs no vexil_init. \returns 1 when the file is a
 * recording (also a truncated or damaged one, see completeness), 0 when it
 * cannot be read or is not a recording (info->problem says why).
 */
VEXIL_API uint8_t vexil_rec_read_info(const char *path, vexil_rec_info_t *info);

/**
 * Writes the calibration files a recording carries into the existing folder
 * `folder` (replacing files of the same names), so that a replay on another
 * host finds them in its data folder. A recorded name holding a path
 * separator, "..", or nothing is refused and not written. Any thread.
 * \returns the number of files written, or -1 when the recording cannot be
 * read, a name was refused, or a file could not be written.
 */
VEXIL_API int vexil_rec_extract_calibration(const char *path, const char *folder);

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

/**
 * Driver row: either a row of the library's constant registry (from
 * vexil_drv_find; `dev` and `priv` NULL, never written) or an open device's
 * own row (from vexil_dev_get_drv).
 */
typedef struct vexil_drv {
  const char *name;                /**< for log lines */
  const char *code;                /**< chip code matched against the product text */
  const struct vexil_drv_ops *ops; /**< operation table */
  vexil_dev_t *dev;                /**< the device this row serves; NULL for a registry row */
  void *priv;                      /**< that device's driver instance; NULL for a registry row */
} vexil_drv_t;

/**
 * Driver operations, eleven slots; each gets the row first and calls into
 * the driver instance of that row. On a row without an instance (a registry
 * row) every slot fails: 0 for the 8-bit results and init, -1 for the other
 * integer results. A slot may be NULL (the TI table has no lens parameters
 * and no filters). The EPC driver's slots after a failed init report
 * failure. Call only on a row of an open device, from application threads;
 * two devices may be called at once, one device by one thread at a time.
 */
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

/**
 * \returns the registry row whose chip code is the middle part of
 * `dev->product`, or NULL. The row is constant library data that serves no
 * device (see vexil_drv_t). Reads only `product`; any thread.
 */
VEXIL_API vexil_drv_t *vexil_drv_find(vexil_dev_t *dev);

/* ==== calibration package ==== */

/*
 * An EPC camera keeps its own DRNU calibration in flash. Opening the camera
 * fetches it into the data folder (vexil_path_get) when the DRNU files of the
 * set in use are missing; vexil_calib_fetch does the same on demand.
 */

/** Stages reported to the progress callback of vexil_calib_fetch. */
#define VEXIL_CALIB_STAGE_DOWNLOAD 0 /**< package bytes received: 0 of size, then size of size */
#define VEXIL_CALIB_STAGE_UNPACK 1   /**< archive entries extracted so far (total 0: not known) */
#define VEXIL_CALIB_STAGE_SPLIT 2    /**< bytes of the distance images written, of their size */

/** Results of vexil_calib_fetch. */
#define VEXIL_CALIB_FETCHED 1          /**< fetched; the DRNU files are in the data folder */
#define VEXIL_CALIB_PRESENT 0          /**< the DRNU files were there already; nothing fetched */
#define VEXIL_CALIB_ERR_ARG (-1)       /**< no open EPC camera with its chip layer bound, or capturing */
#define VEXIL_CALIB_ERR_NONE (-2)      /**< the camera holds no valid package (or refused the upload mode) */
#define VEXIL_CALIB_ERR_DOWNLOAD (-3)  /**< no package frame, or not the one announced, arrived */
#define VEXIL_CALIB_ERR_UNPACK (-4)    /**< the package could not be unpacked or split */

/**
 * Progress of vexil_calib_fetch, called on the fetching thread with a
 * VEXIL_CALIB_STAGE_* value and how far that stage got. Must not call back
 * into the library for this device.
 */
typedef void (*vexil_calib_progress_cb_t)(int stage, uint32_t done, uint32_t total, void *ctx);

/**
 * Fetches the calibration package of the open EPC camera `dev` into the data
 * folder, as opening does: the camera is switched to its data-upload mode
 * (parameter 0 = 9) and always back to 0, the package arrives as one
 * capture frame, its archive is unpacked (at most 64 entries and 64 MiB;
 * entries that would leave the folder, links and special files are refused)
 * and the packed calibration file is split into the DRNU parameter and
 * distance-images files of the set in use. With `force` 0 nothing is fetched
 * when those files are present. After a fetch the sensor configuration is
 * run again so the new calibration is used. Like the fetch at open, this
 * leaves the frame buffer at 12288000 bytes and the frame-ready and error
 * callbacks cleared. `progress` (may be NULL) and `ctx` are used during the
 * call only. Blocks for the transfer (a few seconds at most); call from the
 * thread that uses the device, not while capturing, not from a callback.
 * 
eturns a VEXIL_CALIB_* result.
 */
VEXIL_API int vexil_calib_fetch(vexil_dev_t *dev, int force, vexil_calib_progress_cb_t progress, void *ctx);

/*
 * Calibration file locations kept for applications that name them; the
 * library itself reads none of them.
 */
VEXIL_API extern const char pathdir[];              /**< "./calibration/" */
VEXIL_API extern const char *const pathOffset[2];   /**< factory and user offset files in pathdir */
VEXIL_API extern const char *const pathFPN[2];      /**< factory and user calibration files in pathdir */
VEXIL_API extern const char *const calib_file_name[2]; /**< "calib.bin", "calib_usr.bin" */

/* ==== frame conversion and filters ==== */

/*
 * Conversions hand a raw frame (as delivered by vexil_cap_get_frames or the
 * frame-ready callback) to the device's driver, which writes one float per
 * pixel, row-major: distances in meters (pixels without a valid distance
 * carry codes of 65.3 and above) or gray values.
 *
 * EPC cameras: format 2 frames (four DCS images) decode to distances and
 * amplitudes, format 0 frames (one gray image) to gray values only; the
 * frame's own record gives its size and, for frames described lately, its
 * temperatures. Frames above 328 x 252 are not described. Lens undistortion
 * (filter 0) serves 320 x 240 frames only; other sizes fail. Each device
 * decodes with its own chip state: two devices may convert at the same time
 * on two threads, one device's frames on one thread at a time.
 */

/**
 * Decodes a raw frame into distances (meters).
 * \param dev open device whose driver decodes the frame
 * \param dst destination, `dst_len` floats, owned by the caller
 * \param raw raw frame bytes (2-byte aligned), `raw_len` bytes
 * \param info description of the frame (the record that came with it), or
 *        NULL for the device's latest frame handed out; passing the frame's
 *        own record avoids describing it with a newer frame's record when
 *        another thread keeps capturing
 * \returns the number of floats written (at most `dst_len`), 0 on any
 * failure: NULL/closed device, a negative `dst_len` or `raw_len` (logged),
 * `raw_len` below the frame size, or a decoder that refuses; the destination
 * may then be partly written.
 * Blocking for the decode; marks `dev->api_busy` meanwhile.
 */
VEXIL_API int vexil_frame_get_distance(vexil_dev_t *dev, float *dst, int dst_len, const void *raw,
                                       int raw_len, const vexil_frame_info_t *info);

/** Like vexil_frame_get_distance, but writes gray (amplitude) values. */
VEXIL_API int vexil_frame_get_gray(vexil_dev_t *dev, float *dst, int dst_len, const void *raw, int raw_len,
                                   const vexil_frame_info_t *info);

/**
 * vexil_frame_get_distance on the most recently opened device with its
 * latest frame description; does nothing when no device is open.
 */
VEXIL_API void vexil_raw2dist(float *dst, int dst_len, const void *raw, int raw_len);

/** vexil_frame_get_gray on the most recently opened device; see vexil_raw2dist. */
VEXIL_API void vexil_raw2gray(float *dst, int dst_len, const void *raw, int raw_len);

/** Filter ids of vexil_filter_enable (EPC cameras), with the argument each takes. */
#define VEXIL_FILTER_UNDISTORT 0      /**< none: lens undistortion; reloads "lens_param.txt" */
#define VEXIL_FILTER_REINIT 1         /**< uint8_t: 2 re-runs the sensor configuration */
#define VEXIL_FILTER_MIN_AMPLITUDE 4  /**< int32_t: minimum amplitude */
#define VEXIL_FILTER_AUTO_INTG 5      /**< uint16_t: automatic integration time, saturation threshold (per mille) */
#define VEXIL_FILTER_DCS_CHECK 6      /**< uint16_t: DCS consistency check value */
#define VEXIL_FILTER_TEMP_MONITOR 7   /**< int16_t: temperature monitor threshold (degrees Celsius) */
#define VEXIL_FILTER_HDR 8            /**< none: HDR readout with row-pair merging */

/**
 * Switches on a per-frame filter of the device's driver. `arg` points to the
 * filter's argument of `arg_size` bytes (NULL/0 for filters without one); it
 * is read during the call only. Settings last until the device is closed.
 * \returns -1 for a NULL or closed device, a negative `arg_size` or a NULL
 * `arg` with a size (logged), when no driver serves it or the driver has no
 * filters; otherwise the driver's answer (1 on success).
 * Do not run it while another thread decodes frames of the same device.
 */
VEXIL_API int vexil_filter_enable(vexil_dev_t *dev, int id, void *arg, int arg_size);

/** Switches a filter off. \returns as vexil_filter_enable. */
VEXIL_API int vexil_filter_disable(vexil_dev_t *dev, int id);

/* ==== point clouds and lens undistortion ==== */

/** Pinhole intrinsics given by the caller. */
typedef struct vexil_cam_param {
  float cx;    /**< principal point, column (pixels) */
  float cy;    /**< principal point, row (pixels) */
  float fx;    /**< focal length along columns (pixels) */
  float fy;    /**< focal length along rows (pixels) */
  float scale; /**< factor applied to every distance */
} vexil_cam_param_t;

/*
 * Point clouds: every pixel with 0 < distance < 60 becomes one point, packed
 * in row-major pixel order without gaps (other pixels, error codes among
 * them, are skipped). Points are in the unit of the distances times `scale`.
 * The walk stops when the output cannot take another whole point; the
 * result says how many points were written. Distance images hold
 * `width` * `height` floats; outputs are owned by the caller. A negative
 * size or output length gives 0 points (logged).
 */

/**
 * Three floats (x, y, z) per point. Intrinsics come from `cam`, or, when
 * `cam` is NULL, from the device's driver for this image size (scale 1).
 * `dist_len` is not read.
 * \returns the number of points; 0 for a NULL device, or when the driver has
 * no lens parameters (logged) or none for this size.
 * Marks `dev->api_busy` for the walk.
 */
VEXIL_API int vexil_frame_get_pcl(vexil_dev_t *dev, float *out, int out_len, const float *dist, int dist_len,
                                  int width, int height, const vexil_cam_param_t *cam);

/**
 * Four floats per point: x, y, z and the scaled distance, or with
 * `pseudo_color` set the packed colour (see vx_cmap_get_color) that the
 * shared colormap gives for the distance in millimetres, as a float. The
 * shared colormap's range is the one the last vexil_cmap_float set.
 * \returns as vexil_frame_get_pcl.
 */
VEXIL_API int vexil_frame_get_pcl_xyzd(vexil_dev_t *dev, float *out, int out_len, const float *dist,
                                       int dist_len, int width, int height, uint8_t pseudo_color,
                                       const vexil_cam_param_t *cam);

/**
 * Three floats per point without a device; `cam` is required, its `scale` is
 * not used. Note the order: rows (height), then columns (width).
 * \returns the number of points (0 when `cam`, `out` or `dist` is NULL).
 * Reentrant.
 */
VEXIL_API int vexil_depth_to_pcl(float *out, int out_len, const float *dist, int rows, int cols,
                                 const vexil_cam_param_t *cam);

/**
 * Lens undistortion map: for each pixel of the undistorted image, where to
 * take it from in the distorted one. Built once per lens, applied per frame.
 */
typedef struct vx_calib_len {
  float *map_x;   /**< width*height source columns; owned by the record */
  float *map_y;   /**< width*height source rows; owned by the record */
  int32_t count;  /**< width * height */
  int32_t width;  /**< map width (the lens parameters' img_w) */
  int32_t height; /**< map height (img_h) */
  int32_t roi[4]; /**< x, y, width, height of the part holding only valid pixels */
  uint8_t valid;  /**< 1 while map_x and map_y are allocated */
} vx_calib_len_t;

/**
 * Builds the map for `lens`, keeping the whole source image in view. The
 * record must be zeroed or released with vx_calib_len_uninit_map first (the
 * arrays of a built record are not released here). With the arrays the
 * library keeps, until vx_calib_len_uninit_map, the source pixel of every
 * destination pixel for each image size the map serves (built here for the
 * map's size and half of it, on first use for others): treat the arrays of
 * a built map as read-only.
 * \returns width * height; 0 when the lens parameters are unusable (size of
 * 0 or below, zero or non-finite focal length, no finite camera model) or
 * the arrays cannot be allocated; the record is then left as it was.
 * Touches only the given records.
 */
VEXIL_API int vx_calib_len_init_map(vx_calib_len_t *map, const vx_lens_param_t *lens);

/** Releases the arrays of a built map and clears `valid`; other records are left alone. */
VEXIL_API void vx_calib_len_uninit_map(vx_calib_len_t *map);

/**
 * Undistorts `src` (w * h floats) into `dst` by nearest neighbour; pixels
 * whose source lies outside the image get `fill`. The map's size must be a
 * whole multiple of the image's (a 640 x 480 map serves 320 x 240 images).
 * \returns 1 on success; 0 (logged) when the map is not built, the sizes do
 * not fit, or `dst_len` is below w * h. Reentrant for distinct destinations.
 */
VEXIL_API uint8_t vx_calib_len_undistort(const vx_calib_len_t *map, float *dst, int dst_len, const float *src,
                                         int w, int h, float fill);

/* ==== colormaps ==== */

/*
 * Packed colour: red in bits 0-7, green 8-15, blue 16-23, bits 24-31 zero.
 * Values are distances in millimetres; the error codes of the depth
 * pipeline have reserved colours: 65300 black, 65400 0x8000FF, 65500
 * 0xFF0EA9.
 */

/** A colour table plus a value range. Fill with vx_cmap_init. */
typedef struct vx_cmap {
  int32_t count;    /**< number of table entries n */
  int32_t min;      /**< lower end of the value range */
  int32_t max;      /**< upper end of the value range */
  float scale;      /**< n / (max - min) */
  float gray_scale; /**< 255 / (max - min) */
  uint32_t *table;  /**< n packed colours from red (near) to dark blue (far); owned by the record */
} vx_cmap_t;

/**
 * Builds a table of `n` entries; the range becomes 0 to 256 with both scales
 * 0 until vx_cmap_set_range. Release with vx_cmap_uninit.
 * \returns the table, NULL for `n` <= 0 or when it cannot be allocated.
 */
VEXIL_API uint32_t *vx_cmap_init(vx_cmap_t *cmap, int n);

/** Releases the table (the record stays usable: every value maps to black). */
VEXIL_API void vx_cmap_uninit(vx_cmap_t *cmap);

/**
 * Sets the value range from `a` and `b` in either order. Equal ends keep the
 * previous range and set the scales to n and 255.
 */
VEXIL_API void vx_cmap_set_range(vx_cmap_t *cmap, int a, int b);

/**
 * \returns the colour of `value`: `min` maps to the red end, `max` to the
 * blue end; values outside the range give 0 (black), error codes their
 * reserved colours.
 */
VEXIL_API uint32_t vx_cmap_get_color(const vx_cmap_t *cmap, int value);

/**
 * \returns the gray level of `value` (the same byte in all three channels,
 * black at `min`), white above the range, black below it, and the reserved
 * colours for 65400 and 65500.
 */
VEXIL_API uint32_t vx_cmap_get_gray(const vx_cmap_t *cmap, int value);

/** Output formats of vexil_cmap_float. */
#define VEXIL_CMAP_RGB 0    /**< 3 bytes per pixel: red, green, blue */
#define VEXIL_CMAP_PACKED 1 /**< one packed 32-bit colour per pixel (host order) */
#define VEXIL_CMAP_BGR 2    /**< 3 bytes per pixel: blue, green, red */

/**
 * Colours `n` distances (meters) with the shared colormap over the range
 * `min_m` to `max_m` (meters; the range stays set for later calls and for
 * vexil_frame_get_pcl_xyzd). `out` holds `out_size` bytes; writes as many
 * pixels as fit. Calls on several threads are serialised.
 * \returns the number of pixels written; 0 for an unknown format, `n` <= 0,
 * a negative `out_size` (logged) or NULL buffers. Before vexil_init every
 * pixel is black.
 */
VEXIL_API int vexil_cmap_float(void *out, int out_size, const float *dist, int n, int format, float min_m,
                               float max_m);

/* ==== frame files ==== */

/*
 * Frame files: a header line "VX_DIST,<F32|U32|U16>,<width>,<height>\n" or
 * "VX_GRAY,<U8|U16>,<width>,<height>\n" followed by raw little-endian frames
 * of width * height samples. The application opens the file and passes its
 * descriptor, which must refer to a regular file (a pipe, socket or device
 * is refused and logged); the header is written only when the descriptor stands at
 * offset 0, so frames can be appended with repeated calls and read back one
 * per call. Every failure returns 0 and is logged. The loaders keep the last
 * header read (one for distance files, one for gray files) and use it for
 * the frames read after it, also from another descriptor; loads of the same
 * kind are serialised.
 */

/** Sample format codes of the save calls. */
#define VEXIL_FRAME_F32 0 /**< distance: float meters */
#define VEXIL_FRAME_U32 1 /**< distance: uint32 millimetres */
#define VEXIL_FRAME_U16 2 /**< distance: uint16 millimetres (wraps above 65535); gray: uint16 */
#define VEXIL_FRAME_U8 3  /**< gray: low 8 bits */

/** Largest width * height a loader accepts from a header. */
#define VEXIL_FRAME_MAX_SAMPLES (4096 * 4096)

/**
 * Writes as many whole frames of `width` x `height` as `n` distances hold
 * (format F32, U32 or U16), after the header when at offset 0.
 * \returns 1 on success; 0 for another format, a size of 0 or below, a
 * negative `n`, or a short write (what was written stays in the file).
 */
VEXIL_API uint8_t vexil_frame_save_distance(int fd, int format, const float *dist, int n, int width,
                                            int height);

/**
 * Writes one gray frame, at most `width` * `height` of the `n` values
 * (format U8 or U16, each value truncated), after the header when at offset 0.
 * \returns as vexil_frame_save_distance.
 */
VEXIL_API uint8_t vexil_frame_save_gray(int fd, int format, const float *gray, int n, int width, int height);

/**
 * Reads the header when at offset 0, then one frame, always consuming the
 * whole frame; writes min(`dst_len`, width*height) distances in meters.
 * `width`/`height` (may be NULL) receive the frame size.
 * \returns the number of floats written; 0 for a missing, wrong or absurd
 * header (larger than VEXIL_FRAME_MAX_SAMPLES), a short read, or a negative
 * `dst_len` (refused before anything is read).
 */
VEXIL_API int vexil_frame_load_distance(int fd, float *dst, int dst_len, int *width, int *height);

/** Like vexil_frame_load_distance, for gray files (values unscaled). */
VEXIL_API int vexil_frame_load_gray(int fd, float *dst, int dst_len, int *width, int *height);

/* ==== data transfer and firmware ==== */

/*
 * Images move between a file and the camera's flash through request 0xCC
 * of the command channel: a download (image information, erase and start,
 * then blocks of VEXIL_DATA_BLOCK_SIZE bytes, each acknowledged) or an
 * upload (information query, then payload reads of VEXIL_DATA_UPLOAD_CHUNK
 * bytes). Every call blocks for the whole exchange; capture must not run at
 * the same time. Multi-byte fields of the records below are little-endian.
 * Paths name regular files, opened once: a folder, FIFO or device is
 * refused (logged) without waiting on it.
 */

/** Bytes per data block of a download. */
#define VEXIL_DATA_BLOCK_SIZE 1018
/** Bytes per payload read of an upload. */
#define VEXIL_DATA_UPLOAD_CHUNK 450

/**
 * Sub-commands (values) of request 0xCC. Sizes of their records:
 * information query / answer 16 bytes (byte 0 type; bytes 2-3 version;
 * 4-7 size, 0xFFFFFFFF when nothing is stored; 8-11 flash address);
 * image information 12 bytes (byte 0 type; 2-3 version; 4-7 size);
 * acknowledgement 13 bytes (0-3 next block index expected; byte 4 status);
 * status 9 bytes; erase and start 13 bytes (byte 0 type; 1-4 size; 5-8 block
 * size); data block head 6 bytes (0-1 CRC; 2-5 length n), then n bytes;
 * payload read request 12 bytes (4-7 length wanted).
 */
#define VEXIL_DATA_CMD_INFO 0
#define VEXIL_DATA_CMD_IMAGE_INFO 1
#define VEXIL_DATA_CMD_ACK 4
#define VEXIL_DATA_CMD_STATUS 5
#define VEXIL_DATA_CMD_BLOCK 6
#define VEXIL_DATA_CMD_ERASE 7
#define VEXIL_DATA_CMD_PAYLOAD 17

#define VEXIL_DATA_INFO_SIZE 16
#define VEXIL_DATA_IMAGE_INFO_SIZE 12
#define VEXIL_DATA_ACK_SIZE 13
#define VEXIL_DATA_STATUS_SIZE 9
#define VEXIL_DATA_ERASE_SIZE 13
#define VEXIL_DATA_BLOCK_HEAD_SIZE 6

/** Acknowledgement status: image information accepted / still erasing / ready for data. */
#define VEXIL_DATA_ACK_ACCEPTED 3
#define VEXIL_DATA_ACK_ERASING 4
#define VEXIL_DATA_ACK_READY 1

/**
 * Writes the file at `path` into the camera's flash as an image of `type`
 * ("\" separates folders as "/" does). Refused unless the camera's firmware
 * (type 0) reports a version below `version`. After success, types 0 and 1
 * reset the camera (target 0) and wait 20 s; types 2 and 3 wait 7 s; the
 * device must be reopened after types 0 and 1. Sets api_busy meanwhile.
 * \returns 1 on success, -1 on failure (a NULL, closed or unopened record
 * included); the camera is never reset after a failed transfer.
 */
VEXIL_API int vexil_firmware_upgrade(vexil_dev_t *dev, uint8_t type, uint16_t version,
                                     const char *path);

/** As vexil_firmware_upgrade; `addr` is accepted and not used. */
VEXIL_API int vexil_data_download(vexil_dev_t *dev, const char *path, uint8_t type,
                                  uint16_t version, uint32_t addr);

/**
 * Reads the image of `type` stored in the camera into the file `path`
 * (created or truncated; NULL writes "calib.bin" in the current folder).
 * \returns 1 on success, -1 on failure; the camera holding nothing of that
 * type is a failure. A failure mid-way leaves what was read in the file.
 */
VEXIL_API int vexil_data_upload(vexil_dev_t *dev, uint8_t type, const char *path);

/** The download of vexil_data_download on a low-level handle. \returns 1 or -1. */
VEXIL_API int vexil_bin_data_write(vexil_ll_t *ll, uint8_t type, uint16_t version, uint32_t addr,
                                   const char *path);
/** The upload of vexil_data_upload on a low-level handle. \returns 1 or -1. */
VEXIL_API int vexil_bin_data_read(vexil_ll_t *ll, uint8_t type, const char *path);
/** vexil_bin_data_write with address 0. */
VEXIL_API int vexil_ll_firmware_upgrade(vexil_ll_t *ll, uint8_t type, uint16_t version,
                                        const char *path);

/**
 * Progress of the running transfer, called on the transferring thread
 * after every acknowledged block or payload read with the bytes moved so
 * far and the image size. Process-wide; NULL switches it off. Must not call
 * back into the transfer functions.
 */
typedef void (*vexil_transfer_progress_cb_t)(uint32_t done, uint32_t total, void *ctx);
VEXIL_API void vexil_transfer_set_progress(vexil_transfer_progress_cb_t cb, void *ctx);

/*
 * The protocol steps, for use on a low-level handle. Each transfer is
 * followed by the acknowledgement check (0xCC, value).
 */

/**
 * Information query: sends `len` bytes of `buf` (byte 0: the type asked
 * about) as value `val` and reads the answer into `buf` (16 bytes for
 * value 0). \returns 1 on success, 0 on failure.
 */
VEXIL_API uint8_t al_get_data_info(vexil_ll_t *ll, uint16_t val, void *buf, int len);

/**
 * One payload read (value 17): the next `len` bytes (1 to 65535) of the
 * image the last information query named, into `buf`. \returns 1 or 0.
 */
VEXIL_API uint8_t al_get_data_payload(vexil_ll_t *ll, void *buf, uint32_t len);

/**
 * Reads an acknowledgement (value 4, 13 bytes) or a status (value 5,
 * 9 bytes) into `dst`. \returns 1 when read, 0 when the request failed,
 * -1 when the answer failed; 1 without any transfer for other values.
 */
VEXIL_API int al_data_read_action_info(vexil_ll_t *ll, uint16_t val, void *dst);

/** CRC-16/XMODEM of `len` bytes (0 for `len` 0 or `data` NULL). */
VEXIL_API uint16_t al_data_calc_crc(const uint8_t *data, uint16_t len);

/**
 * Reads the whole file at `path` to check it and stores its size in `*size`
 * (when not NULL). \returns 1 when the whole file was read, -1 otherwise.
 */
VEXIL_API int al_data_build_file_buffer(const char *path, uint32_t *size);

/**
 * Sends one message: value 1 (`record` is the 12-byte image information),
 * 4 (13-byte acknowledgement request) or 7 (13-byte erase and start), or
 * value 6 with `record` the 6-byte block head and `block` its n bytes
 * (n from 1 to 65529). \returns 1, or -1 for other values, a bad block or a
 * failed transfer or check.
 */
VEXIL_API int al_data_send_action_info(vexil_ll_t *ll, uint16_t val, const void *record,
                                       const uint8_t *block);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VEXIL_H */
