/* A program of a library user: reports the library's version and runs one decoder. */
#include <stdio.h>
#include <string.h>

#include <quor.h>

int main(void) {
  global_info info;
  memset(&info, 0, sizeof info);
  info.version = QUOR_VERSION;
  if (quor_global(NULL, QUOR_GLOBAL_INFO, &info, NULL) != 0) return 1;
  global_init_params init = {QUOR_VERSION, 0, 0};
  if (quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL) != 0) return 1;
  dec_create_params create;
  memset(&create, 0, sizeof create);
  create.version = QUOR_VERSION;
  if (quor_decore(NULL, QUOR_OP_CREATE, &create, NULL) != 0) return 1;
  if (quor_decore(create.handle, QUOR_OP_DESTROY, NULL, NULL) != 0) return 1;
  printf("consumer: %s\n", info.build);
  return 0;
}
