// The uncalibrated busy-wait: 10000 loop iterations a unit, about a millisecond at 60 MHz.
#include <limits.h>

#include "board/board.h"

void delay_ms(int count) {
  if (count <= 0) return;
  const int limit = count > INT_MAX / 10000 ? INT_MAX : count * 10000;
  // volatile keeps the empty loop: the time it takes is its purpose.
  volatile int i = 0;
  while (i < limit) i = i + 1;
}
