// The busy-wait: 10000 loop iterations a unit, about a millisecond.
#include <limits.h>

#include "board/board.h"

void delay_ms(int count) {
  if (count <= 0) return;
  const int limit = count > INT_MAX / 10000 ? INT_MAX : count * 10000;
  // The asm keeps the empty loop (the time it takes is its purpose) with the index in a
  // register and makes a pass six cycles (add, nop, cmp, and a taken bne that the MAM's branch
  // trail buffer serves): 60 000 cycles a unit, 1.0 ms at 60 MHz, what the host build charges.
  // The index in a volatile was 20 cycles a pass with two branches missing the MAM, 3.3 ms.
  for (int i = 0; i < limit; ++i) __asm__ volatile("nop");
}
