// The uncalibrated busy-wait: 10000 loop iterations a unit, nominally a millisecond.
#include <limits.h>

#include "board/board.h"

void delay_ms(int count) {
  if (count <= 0) return;
  const int limit = count > INT_MAX / 10000 ? INT_MAX : count * 10000;
  // The empty asm keeps the empty loop (the time it takes is its purpose) with the index in a
  // register: three instructions a pass (add, cmp, bne), no memory access.
  for (int i = 0; i < limit; ++i) __asm__ volatile("");
}
