/* Builds against the installed package only, as an application would. */
#include <chip/api.h>
#include <chip/chip_config.h>
#include <chip/chip_temperature.h>
#include <chip/chip_timing.h>
#include <chip/epc_adapter.h>
#include <stdio.h>
#include <string.h>
#include <vexil.h>

/* An application's own functions of the same names as the library's: the
   library's internal calls must not reach them. */
static int hijacked;
int print(int enable, int level, const char *format, ...) {
  (void)enable, (void)level, (void)format;
  return ++hijacked;
}
int configSetModulationFrequency(int index, int deviceAddress) {
  (void)index, (void)deviceAddress;
  return ++hijacked;
}
int pruSetDCS(int n) {
  (void)n;
  return ++hijacked;
}
void imageDifferenceInit(void) { ++hijacked; }

int main(void) {
  vexil_dev_t devs[4];
  vexil_init("consumer.log");
  int n = vexil_dev_list(devs, 4);
  printf("libvexil %s, %d camera(s), %s\n", VEXIL_VERSION_STRING, n, vexil_error_name(VEXIL_ERR_CAP_STALL));
  int ok = strcmp(vexil_error_name(-7), "VEXIL_ERR_CAP_STALL") == 0 && configGetModFreqCount() == 7 &&
           apiGetVersion() == VX_CHIP_API_VERSION;
  if (n > 0) {
    vexil_dev_t dev;
    memset(&dev, 0, sizeof dev);
    ok = ok && vexil_dev_open(&dev) != NULL && epc_adapter_init(&dev) != 0;
    ok = ok && configGetModulationFrequency() == 12000 && apiEnablePiDelay(0, 0x20) == 0 && apiGetDcsCount() == 2 &&
         hijacked == 0;
    epc_adapter_uninit();
    vexil_dev_close(&dev);
  }
  vexil_uninit();
  return ok ? 0 : 1;
}
