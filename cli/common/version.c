/* See version.h. */
#include "common/version.h"

#include <string.h>

#include "quor.h"

/* The library is initialised before it is asked for its information, and both structures are
   zeroed before their version field is set. A build string left null prints as "?". */
void cli_print_version(FILE *to, const char *program) {
  static const struct {
    unsigned bit;
    const char *name;
  } variants[] = {{QUOR_PROC_SSE2, "SSE2"}, {QUOR_PROC_SSSE3, "SSSE3"}, {QUOR_PROC_SSE41, "SSE4.1"},
                  {QUOR_PROC_AVX2, "AVX2"},  {QUOR_PROC_NEON, "NEON"}};
  global_init_params init;
  global_info info;
  size_t k;
  int any = 0;
  memset(&init, 0, sizeof init);
  init.version = QUOR_VERSION;
  quor_global(NULL, QUOR_GLOBAL_INIT, &init, NULL);
  memset(&info, 0, sizeof info);
  info.version = QUOR_VERSION;
  quor_global(NULL, QUOR_GLOBAL_INFO, &info, NULL);
  fprintf(to, "%s %d.%d.%d (library %s)\n", program, QUOR_VERSION_MAJOR(info.actual_version),
          QUOR_VERSION_MINOR(info.actual_version), QUOR_VERSION_PATCH(info.actual_version),
          info.build ? info.build : "?");
#ifdef __VERSION__
  /* The __VERSION__ macro is the compiler's own version string, defined by GCC and Clang but not
     by the C standard. */
  fprintf(to, "built %s %s with %s\n", __DATE__, __TIME__, __VERSION__);
#else
  fprintf(to, "built %s %s\n", __DATE__, __TIME__);
#endif
  fprintf(to, "processor variants in use:");
  /* Names each listed variant whose bit is set; with no match, the line ends with the portable
     kernels instead. */
  for (k = 0; k < sizeof variants / sizeof variants[0]; ++k)
    if ((unsigned)info.cpu_flags & variants[k].bit) {
      fprintf(to, " %s", variants[k].name);
      any = 1;
    }
  fprintf(to, "%s\n", any ? "" : " none (portable kernels)");
}
