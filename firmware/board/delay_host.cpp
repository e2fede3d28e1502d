// On the simulated board a delay unit is simulated time; interrupts due inside the delay
// are taken at their exact times.
#include "board/board.h"

extern "C" void sim_delay_units(int count);

void delay_ms(int count) {
  if (count <= 0) return;
  sim_delay_units(count);
}
