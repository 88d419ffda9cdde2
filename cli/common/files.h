/* The programs' files: "-" names standard input or output, an output may not be one of the
 * inputs, and an output the program created is removed again when the program fails. */
#ifndef QUOR_CLI_FILES_H
#define QUOR_CLI_FILES_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exit statuses of every program. */
enum { EXIT_OK = 0, EXIT_FAILURE_RUN = 1, EXIT_BAD_USAGE = 2 };
#define EXIT_STATUS_HELP "Exit status: 0 success, 1 failure (input unreadable or damaged, output not written, coding error), 2 bad command line.\n"

/* The running program's name, for messages of the shared kit ("quor" until a program sets it). */
extern const char *cli_program;

/* 1 when both names are the same existing file (same device and inode); "-" is never. */
int cli_same_file(const char *a, const char *b);

/* 1 when the regular file open as descriptor fd (standard input for 0) is the file `name` names. */
int cli_same_file_fd(int fd, const char *name);

/* Outputs are written under a temporary name beside their final one and renamed to it when they
 * are complete, so that a file under the final name is always whole. cli_part_begin returns the
 * name to write (malloc'd; the final name itself for what is no regular file, e.g. a device), or
 * null when out of memory. cli_part_end renames it to the final name when ok is set, else removes
 * it; 0, or -1 with errno set when the rename fails (the temporary file is removed then). Until
 * then, SIGINT, SIGTERM and SIGHUP remove it (cli_part_signals installs that). */
char *cli_part_begin(const char *final_name);
int cli_part_end(char *part, const char *final_name, int ok);
void cli_part_signals(void);

/* Opens an input for reading; "-" is standard input. Null with errno set on failure. */
FILE *cli_open_input(const char *name);

/* The program's standard output as a stream for binary data: on the first call, what the program
 * prints from then on (its own text and the library's) goes to standard error instead, so that
 * the data on standard output stay whole. Null when that cannot be arranged. */
FILE *cli_take_stdout(void);

typedef struct {
  FILE *file;
  const char *name;
  char *part; /* the name written until the output is complete (see cli_part_begin) */
} cli_output;

/* Opens an output for writing under its temporary name; "-" is standard output. 0, or -1 with
 * errno set. */
int cli_open_output(cli_output *out, const char *name);
/* Closes the output; renamed to its name when complete, removed when failed is set or closing
 * fails (a file of that name from before stays as it was). 0, or -1 with errno set when the
 * output could not be completed. */
int cli_close_output(cli_output *out, int failed);

#ifdef __cplusplus
}
#endif

#endif
