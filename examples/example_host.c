/* A small host program: loads libtovrek through its public header only. */
#include <stdio.h>

#include "tovrek.h"

int main(void) {
  printf("tovrek status names:\n");
  for (uint32_t code = 0; code <= 27; ++code) {
    const char* name = tovrek_status_name(code);
    printf("  %2u %s\n", code, name ? name : "(no name)");
  }
  return 0;
}
