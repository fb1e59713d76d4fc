/*
 * Lists the cameras, opens the first one, prints what it is and takes a
 * few frames:
 *
 *     list_and_capture [FRAMES]
 *
 * Without hardware, run it on a virtual camera: VEXIL_VCAM=1 list_and_capture
 * Exits with 0 when every frame arrived.
 */
#include <stdio.h>
#include <stdlib.h>
#include <vexil.h>

#define MAX_CAMERAS 16
/* Room for the largest frame; a frame that does not fit is lost. */
#define FRAME_BYTES (4 * 1024 * 1024)

static int capture(vexil_dev_t *dev, int frames, unsigned char *buf) {
  if (!vexil_cap_set_frame_buffer(dev, NULL, 4 * VEXIL_FRAME_BUFFER_UNIT) || !vexil_cap_start(dev)) {
    fprintf(stderr, "cannot start capture\n");
    return 0;
  }
  int taken = 0;
  while (taken < frames) {
    vexil_frame_info_t info;
    int n = vexil_cap_get_frames(dev, 1, buf, FRAME_BYTES, &info);
    if (n < 0) {
      fprintf(stderr, "capture stopped: %s (%d)\n", vexil_error_name(n), n);
      break;
    }
    if (n == 0) {
      fprintf(stderr, "no frame in time\n");
      break;
    }
    printf("frame %u: format %u, %ux%u, %u bytes\n", (unsigned)info.frame_idx, (unsigned)info.frame_format,
           (unsigned)info.width, (unsigned)info.height, (unsigned)info.frame_size);
    ++taken;
  }
  vexil_cap_stop(dev);
  return taken;
}

int main(int argc, char **argv) {
  const int frames = argc > 1 ? atoi(argv[1]) : 5;
  static vexil_dev_t cameras[MAX_CAMERAS];

  vexil_init(NULL); /* log file vexil_YYYYMMDD.log in the working folder */
  vexil_log_cfg(VEXIL_LOG_ERR, VEXIL_LOG_DBG, VEXIL_LOG_OFF);

  const int found = vexil_dev_list(cameras, MAX_CAMERAS);
  printf("%d camera(s)\n", found);
  for (int i = 0; i < found; ++i)
    printf("  bus %u port %u address %u speed %u\n", cameras[i].usb_bus_num, cameras[i].usb_port_num,
           cameras[i].usb_addr, cameras[i].usb_speed);

  int taken = -1;
  vexil_dev_t *dev = found > 0 ? vexil_dev_open(&cameras[0]) : NULL;
  if (dev != NULL) {
    printf("product %s, identification %s, firmware 0x%04x\n", dev->product, dev->ident_text,
           (unsigned)(dev->version[2] | dev->version[3] << 8));
    unsigned char *buf = malloc(FRAME_BYTES);
    taken = buf != NULL ? capture(dev, frames, buf) : 0;
    free(buf);
    vexil_dev_close(dev);
  } else if (found > 0) {
    fprintf(stderr, "cannot open the camera (see the log file)\n");
  }

  vexil_uninit();
  return taken == frames ? 0 : 1;
}
