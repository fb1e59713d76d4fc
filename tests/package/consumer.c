/* Builds against the installed package only, as an application would. */
#include <stdio.h>
#include <string.h>
#include <vexil.h>

int main(void) {
  vexil_dev_t devs[4];
  vexil_init("consumer.log");
  int n = vexil_dev_list(devs, 4);
  printf("libvexil %s, %d camera(s), %s\n", VEXIL_VERSION_STRING, n, vexil_error_name(VEXIL_ERR_CAP_STALL));
  vexil_uninit();
  return strcmp(vexil_error_name(-7), "VEXIL_ERR_CAP_STALL") == 0 ? 0 : 1;
}
