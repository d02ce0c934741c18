/*
 * Finds peer programs through the shell and handles the files exchanged with them. One static
 * buffer holds the scratch directory's path, filled when the directory is opened and read by the
 * path, directory and close helpers, so opening comes first and one directory is tracked at a
 * time.
 */
#define _GNU_SOURCE
#include "peer_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char peer_scratch[256];

int peer_skip(const char* why) {
  fprintf(stderr, "%s\n", why);
  const char* ci = getenv("CI");
  return ci != NULL && strcmp(ci, "true") == 0 ? 1 : PEER_SKIPPED;
}

int peer_installed(const char* program) {
  char command[256];
  snprintf(command, sizeof command, "command -v %s >/dev/null 2>&1", program);
  return system(command) == 0;
}

int peer_scratch_open(const char* prefix) {
  /* mkdtemp replaces the six X characters in place, so the buffer then holds the real path. */
  snprintf(peer_scratch, sizeof peer_scratch, "/tmp/%s-XXXXXX", prefix);
  return mkdtemp(peer_scratch) == NULL ? -1 : 0;
}

void peer_scratch_close(int result) {
  if (result != 0) return;
  char command[320];
  snprintf(command, sizeof command, "rm -rf %s", peer_scratch);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", peer_scratch);
}

const char* peer_scratch_dir(void) { return peer_scratch; }

void peer_scratch_path(char* out, size_t room, const char* name) { snprintf(out, room, "%s/%s", peer_scratch, name); }

int peer_write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) return -1;
  fputs(text, f);
  return fclose(f);
}

char* peer_read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* The extra zeroed byte becomes the terminator. */
  char* text = (char*)calloc((size_t)size + 1, 1);
  if (fread(text, 1, (size_t)size, f) != (size_t)size) text[0] = '\0';
  fclose(f);
  return text;
}
