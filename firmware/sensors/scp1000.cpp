#include "sensors/scp1000.h"

#include <stdint.h>

#include "board/lpc214x.h"
#include "board/pins.h"
#include "sensors/spi0.h"

namespace {
inline void select() { IOCLR1 = pins::kScpCs; }
inline void deselect() { IOSET1 = pins::kScpCs; }
inline unsigned receive() { return static_cast<uint8_t>(SPI0_recv()); }
}  // namespace

void SCPinit() {
  char scp_status;

  select();
  SPI0_send(0x00);  // register 0, no data byte
  deselect();

  select();
  SPI0_send(0x1C);  // read STATUS
  scp_status = SPI0_recv();
  deselect();

  select();
  SPI0_send(0x0E);  // write OPERATION
  SPI0_send(0x0A);  // continuous high-resolution measurement
  deselect();

  select();
  SPI0_send(0x0C);  // read OPERATION
  scp_status = SPI0_recv();
  deselect();
  (void)scp_status;
}

void readSCP(unsigned int *scp_pressure, int *scp_temperature) {
  select();
  SPI0_send(static_cast<char>(0x84));  // read TEMPOUT
  const unsigned h = receive();
  const unsigned l = receive();
  *scp_temperature = static_cast<int>(h * 256 + l);

  deselect();
  select();
  SPI0_send(0x7C);  // read DATARD8: pressure bits 18..16
  *scp_pressure = (receive() & 7u) * 65536u;

  deselect();
  select();
  SPI0_send(static_cast<char>(0x80));  // read DATARD16: pressure bits 15..0
  const unsigned m = receive();
  const unsigned n = receive();
  *scp_pressure |= m * 256 | n;
  deselect();
}
