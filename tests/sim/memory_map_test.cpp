// The firmware's register header and the simulated chip's memory map are written apart from
// the user manual; each register the firmware names must fall in the block of its peripheral.
#include <gtest/gtest.h>

#include "board/lpc214x.h"
#include "sim/chip/memory_map.h"

namespace {

namespace map = sim::chip_map;

struct Case {
  const char *name;
  uint32_t addr;
  uint32_t block;
  uint32_t offset;  // UM10139's offset of the register within the block
};

TEST(MemoryMap, FirmwareRegistersLieInTheirPeripheralsBlocks) {
  const Case cases[] = {
      {"WDFEED", WDFEED.addr, map::kWdt, 0x08},
      {"T0MR0", T0MR0.addr, map::kTimer0, 0x18},
      {"T0CTCR", T0CTCR.addr, map::kTimer0, 0x70},
      {"U0LSR", U0LSR.addr, map::kUart0, 0x14},
      {"U1RBR", U1RBR.addr, map::kUart1, 0x00},
      {"U1IIR", U1IIR.addr, map::kUart1, 0x08},
      {"U1LSR", U1LSR.addr, map::kUart1, 0x14},
      {"S0SPDR", S0SPDR.addr, map::kSpi0, 0x08},
      {"S0SPINT", S0SPINT.addr, map::kSpi0, 0x1C},
      {"CCR", CCR.addr, map::kRtc, 0x08},
      {"ALMIN", ALMIN.addr, map::kRtc, 0x64},
      {"PREFRAC", PREFRAC.addr, map::kRtc, 0x84},
      {"IOPIN0", IOPIN0.addr, map::kGpio, 0x00},
      {"IOCLR1", IOCLR1.addr, map::kGpio, 0x1C},
      {"PINSEL2", PINSEL2.addr, map::kPinsel, 0x14},
      {"AD1GDR", AD1GDR.addr, map::kAdc1, 0x04},
      {"USBDevIntSt", USBDevIntSt.addr, map::kUsb, 0x00},
      {"USBMaxPSize", USBMaxPSize.addr, map::kUsb, 0x4C},
      {"PCON", PCON.addr, map::kScb, 0xC0},
      {"VPBDIV", VPBDIV.addr, map::kScb, 0x100},
      {"EXTPOLAR", EXTPOLAR.addr, map::kScb, 0x14C},
      {"VICIntEnClr", VICIntEnClr.addr, map::kVic, 0x014},
      {"VICVectAddr", VICVectAddr.addr, map::kVic, map::kVicVectAddr},
      {"VICVectCntl3", VICVectCntl3.addr, map::kVic, 0x20C},
  };
  for (const Case &c : cases) EXPECT_EQ(c.addr, c.block + c.offset) << c.name;
}

}  // namespace
