/* Compiled as strict C11 against the public header, then run. */
#include "tovrek.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  if (strcmp(tovrek_status_name(TOVREK_STATUS_OK), "ok") != 0) return 1;
  if (tovrek_status_name(17) != NULL) return 1;
  if (tovrek_status_name(27) != NULL) return 1;
  if (TOVREK_HANDLE_NONE != 0) return 1;

  /* A fresh thread has no last error: one NUL is needed. */
  size_t needed = 0;
  char one = 'x';
  if (tovrek_last_error_message(NULL, 0, &needed) != TOVREK_STATUS_BUFFER_TOO_SMALL || needed != 1) return 2;
  if (tovrek_last_error_message(NULL, 4, &needed) != TOVREK_STATUS_INVALID_ARGUMENT) return 2;
  if (tovrek_last_error_message(&one, 1, NULL) != TOVREK_STATUS_OK || one != '\0') return 2;

  /* Size-first structs are declared with their ABI sizes. */
  TovrekMediaPacket packet;
  memset(&packet, 0, sizeof packet);
  packet.size = sizeof packet;
  if (sizeof(TovrekMediaPacket) != 64 || sizeof(tovrek_media_packet_t) != 64) return 3;

  puts("header compiles as C11 and links");
  return 0;
}
