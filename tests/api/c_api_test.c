/* The public header compiles as C99 and the shared library links from a C program. */
#include <stdio.h>
#include <string.h>

#include "quor.h"

int main(void) {
  global_init_params init;
  global_info info;
  memset(&init, 0, sizeof init);
  memset(&info, 0, sizeof info);
  init.version = QUOR_VERSION;
  if (quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL) != 0) return 1;
  info.version = QUOR_VERSION;
  if (quor_global(NULL, QUOR_GLOBAL_INFO, &info, NULL) != 0) return 1;
  if (info.actual_version != QUOR_VERSION || strcmp(info.build, QUOR_BUILD) != 0) return 1;
  if (!(info.cpu_flags & QUOR_PROC_ASM) || info.thread_count < 1) return 1;
  printf("%s flags 0x%x threads %d\n", info.build, (unsigned)info.cpu_flags, info.thread_count);
  return 0;
}
