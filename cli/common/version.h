/* The --version text of every program: program, library version and build, processor variants. */
#ifndef QUOR_CLI_VERSION_H
#define QUOR_CLI_VERSION_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises the library (processor detection) and writes the text to `to`. */
void cli_print_version(FILE *to, const char *program);

#ifdef __cplusplus
}
#endif

#endif
