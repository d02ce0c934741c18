/* What the C tests that run peer programs share: skipping a case whose peer
 * is missing (a failure under CI=true), a scratch directory, and whole-file
 * reads and writes. */
#ifndef TOVREK_TEST_PEER_FILES_H
#define TOVREK_TEST_PEER_FILES_H

#include <stddef.h>

#define PEER_SKIPPED 77

/* 77, or 1 under CI=true, after printing why. */
int peer_skip(const char* why);
/* Whether `program` is on the PATH. */
int peer_installed(const char* program);

/* Makes the scratch directory, "/tmp/<prefix>-XXXXXX". 0 on success. */
int peer_scratch_open(const char* prefix);
/* Removes it when the program passed, else leaves it for a look. */
void peer_scratch_close(int result);
void peer_scratch_path(char* out, size_t room, const char* name);
const char* peer_scratch_dir(void);

int peer_write_file(const char* path, const char* text);
/* The whole file, NUL-terminated, in a buffer the caller frees; null when unreadable. */
char* peer_read_file(const char* path);

#endif
