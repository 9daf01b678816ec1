/* Prints what qv_hardware_threads reports for this process. The frame test
   starts it under a narrowed affinity mask and reads the number back. */
#include <stdio.h>

#include "quorvel.h"

int main(void) {
  printf("%u\n", (unsigned)qv_hardware_threads());
  return 0;
}
