/* Compiled as strict C11 against the public header, then run. */
#include "tovrek.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  if (strcmp(tovrek_status_name(TOVREK_STATUS_OK), "ok") != 0) return 1;
  if (tovrek_status_name(17) != NULL) return 1;
  if (TOVREK_HANDLE_NONE != 0) return 1;
  puts("header compiles as C11 and links");
  return 0;
}
