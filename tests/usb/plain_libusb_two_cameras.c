/* A program that knows nothing of libvexil: with the libusb stand-in in
 * place of the system libusb it finds the two virtual cameras of
 * VEXIL_STANDIN_VCAM and talks to each as to real hardware: a register
 * write acknowledged through the status block, the register read back, and
 * bulk stream data on 0x81 after capture start. Exit status 0 on success. */
#include <dlfcn.h>
#include <libusb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define REQ_TYPE_OUT 0x22 /* class request, endpoint recipient, host to camera */
#define REQ_TYPE_IN 0xA2  /* the same, camera to host */
#define REQ_STATUS 0xB0
#define REQ_SENSOR 0xC2
#define VAL_REG_WRITE 0
#define VAL_REG_READ 1
#define VAL_CAP_START 4
#define VAL_CAP_STOP 5
#define STATUS_LEN 63
#define TIMEOUT_MS 1000
#define PROBE_REGISTER 0x90
#define PROBE_VALUE 0x5A

static int fail(const char *what, int code) {
  fprintf(stderr, "FAIL: %s (%d %s)\n", what, code, code < 0 ? libusb_error_name(code) : "");
  return 1;
}

/* The acknowledgement of the last command, repeated while the camera is busy. */
static int acknowledged(libusb_device_handle *h, uint8_t request, uint8_t value) {
  uint8_t status[STATUS_LEN];
  for (int tries = 0; tries < 100; ++tries) {
    int r = libusb_control_transfer(h, REQ_TYPE_IN, REQ_STATUS, 0, 0, status, STATUS_LEN, TIMEOUT_MS);
    if (r != STATUS_LEN) {
      fail("status block", r);
      return 0;
    }
    if (status[1] != request || status[2] != value) {
      fprintf(stderr, "FAIL: status names (0x%02X,%u), expected (0x%02X,%u)\n", status[1], status[2], request,
              value);
      return 0;
    }
    if (status[0] == 0xFF) {
      fprintf(stderr, "FAIL: camera refused: %.60s\n", (const char *)status + 3);
      return 0;
    }
    if (status[0] != 0xFE) return 1;
  }
  fprintf(stderr, "FAIL: camera stays busy\n");
  return 0;
}

static void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

static int exercise(libusb_device *dev) {
  libusb_device_handle *h = NULL;
  int r = libusb_open(dev, &h);
  if (r != 0) return fail("open", r);
  int failed = 1;
  uint8_t block[7 + 4];
  uint8_t readback[4] = {0};
  uint8_t arg[4] = {0};
  uint8_t stop = REQ_SENSOR;
  static uint8_t bulk[131072];
  int got = 0;

  if ((r = libusb_set_configuration(h, 1)) != 0) { fail("set configuration 1", r); goto out; }
  libusb_set_auto_detach_kernel_driver(h, 1);
  if ((r = libusb_claim_interface(h, 0)) != 0) { fail("claim interface 0", r); goto out; }

  /* Register write block: target 1, first register, byte count, values. */
  block[0] = 1;
  put32(block + 1, PROBE_REGISTER);
  block[5] = 4;
  block[6] = 0;
  put32(block + 7, PROBE_VALUE);
  r = libusb_control_transfer(h, REQ_TYPE_OUT, REQ_SENSOR, VAL_REG_WRITE, 0, block, sizeof block, TIMEOUT_MS);
  if (r != (int)sizeof block) { fail("register write", r); goto out; }
  if (!acknowledged(h, REQ_SENSOR, VAL_REG_WRITE)) goto out;

  /* Read it back: request (the same head without values), then the values. */
  r = libusb_control_transfer(h, REQ_TYPE_OUT, REQ_SENSOR, VAL_REG_READ, 0, block, 7, TIMEOUT_MS);
  if (r != 7 || !acknowledged(h, REQ_SENSOR, VAL_REG_READ)) { fail("register read request", r); goto out; }
  r = libusb_control_transfer(h, REQ_TYPE_IN, REQ_SENSOR, VAL_REG_READ, 0, readback, 4, TIMEOUT_MS);
  if (r != 4 || !acknowledged(h, REQ_SENSOR, VAL_REG_READ)) { fail("register read", r); goto out; }
  if (readback[0] != PROBE_VALUE) { fail("register value read back", readback[0]); goto out; }

  if ((r = libusb_clear_halt(h, 0x81)) != 0) { fail("clear halt 0x81", r); goto out; }
  r = libusb_control_transfer(h, REQ_TYPE_OUT, REQ_SENSOR, VAL_CAP_START, 0, arg, 4, TIMEOUT_MS);
  if (r != 4 || !acknowledged(h, REQ_SENSOR, VAL_CAP_START)) { fail("capture start", r); goto out; }
  r = libusb_bulk_transfer(h, 0x81, bulk, sizeof bulk, &got, 5000);
  if (r != 0 || got < 36) { fail("bulk data from 0x81", r != 0 ? r : got); goto out; }
  if (bulk[0] != 0xFB || bulk[1] != 0x98) { fail("stream header magic", bulk[0]); goto out; }
  r = libusb_control_transfer(h, REQ_TYPE_OUT, REQ_SENSOR, VAL_CAP_STOP, 0, &stop, 1, TIMEOUT_MS);
  if (r != 1 || !acknowledged(h, REQ_SENSOR, VAL_CAP_STOP)) { fail("capture stop", r); goto out; }
  printf("camera @ %03d:%03d: register 0x%02X = 0x%02X, %d stream bytes\n", libusb_get_bus_number(dev),
         libusb_get_port_number(dev), PROBE_REGISTER, readback[0], got);
  failed = 0;
out:
  libusb_release_interface(h, 0);
  libusb_close(h);
  return failed;
}

int main(void) {
  if (dlsym(RTLD_DEFAULT, "vexil_standin_camera_count") == NULL) {
    fprintf(stderr, "FAIL: the system libusb was loaded, not the stand-in (LD_LIBRARY_PATH?)\n");
    return 1;
  }
  libusb_context *ctx = NULL;
  int r = libusb_init(&ctx);
  if (r != 0) return fail("libusb_init", r);
  libusb_device **list = NULL;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_device *cameras[2];
  int found = 0;
  for (ssize_t i = 0; i < n; ++i) {
    struct libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (desc.idVendor == VEXIL_USB_VID && desc.idProduct == VEXIL_USB_PID && found < 2) cameras[found++] = list[i];
  }
  int failed = found != 2 ? fail("two cameras on the bus", found) : 0;
  for (int i = 0; i < found && !failed; ++i) failed = exercise(cameras[i]);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  if (!failed) printf("both cameras answered as hardware\n");
  return failed;
}
