// Start-up until the acquisition loop exists: the console banner on UART1, then the loop's
// shape, polling the port pins.
#include "board/lpc214x.h"
#include "console/rprintf.h"
#include "console/serial.h"

int main() {
  rprintf_devopen(putc_serial1);
  init_serial1(4800);
  rprintf("Transit logger starting\n");
  for (;;) {
    const uint32_t pins = IOPIN0;
    (void)pins;
  }
}
