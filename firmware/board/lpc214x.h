// LPC214x registers used by the firmware, by the user manual's names and addresses
// (UM10139). Written for this project from the manual; no vendor header.
//
// On the chip a register name is a volatile reference at its address. In the host build it
// is a proxy whose reads and writes go to the simulated board's bus, so that a compound
// assignment is a read followed by a write and a polled wait lets simulated time pass.
// Every access is a 32-bit access: the APB registers are word aligned and accept it.
#pragma once

#include <stdint.h>

#if defined(LOGGER_CHIP)

#define LPC_REG(addr) (*reinterpret_cast<volatile uint32_t *>(addr))
// Registers that hold a code address: a plain 32-bit word on the chip.
#define LPC_PTR_REG(addr) (*reinterpret_cast<volatile uintptr_t *>(addr))

#else

// The simulated board's side: seam::read and seam::write, inline (the names are constants,
// so each access keeps only its own case); code addresses by call.
#include "sim/seam.h"

extern "C" {
uintptr_t sim_bus_read_ptr(uint32_t addr);
void sim_bus_write_ptr(uint32_t addr, uintptr_t value);
}

namespace lpc {

// A register of the simulated chip. Const members: the proxy is a temporary per use.
struct Reg {
  uint32_t addr;
  operator uint32_t() const { return ::sim::seam::read(addr); }
  const Reg &operator=(uint32_t v) const { ::sim::seam::write(addr, v); return *this; }
  const Reg &operator=(const Reg &other) const { return *this = static_cast<uint32_t>(other); }
  const Reg &operator|=(uint32_t v) const { return *this = ::sim::seam::read(addr) | v; }
  const Reg &operator&=(uint32_t v) const { return *this = ::sim::seam::read(addr) & v; }
  const Reg &operator^=(uint32_t v) const { return *this = ::sim::seam::read(addr) ^ v; }
  const Reg &operator+=(uint32_t v) const { return *this = ::sim::seam::read(addr) + v; }
  const Reg &operator-=(uint32_t v) const { return *this = ::sim::seam::read(addr) - v; }
};

// A register that holds a code address: a full host pointer in the host build.
struct PtrReg {
  uint32_t addr;
  operator uintptr_t() const { return sim_bus_read_ptr(addr); }
  const PtrReg &operator=(uintptr_t v) const { sim_bus_write_ptr(addr, v); return *this; }
};

}  // namespace lpc

#define LPC_REG(addr) (::lpc::Reg{(addr)})
#define LPC_PTR_REG(addr) (::lpc::PtrReg{(addr)})

#endif

// ---- Watchdog (0xE0000000) ----
#define WDMOD LPC_REG(0xE0000000u)
#define WDTC LPC_REG(0xE0000004u)
#define WDFEED LPC_REG(0xE0000008u)
#define WDTV LPC_REG(0xE000000Cu)

// ---- Timer0 (0xE0004000) ----
#define T0IR LPC_REG(0xE0004000u)
#define T0TCR LPC_REG(0xE0004004u)
#define T0TC LPC_REG(0xE0004008u)
#define T0PR LPC_REG(0xE000400Cu)
#define T0PC LPC_REG(0xE0004010u)
#define T0MCR LPC_REG(0xE0004014u)
#define T0MR0 LPC_REG(0xE0004018u)
#define T0MR1 LPC_REG(0xE000401Cu)
#define T0MR2 LPC_REG(0xE0004020u)
#define T0MR3 LPC_REG(0xE0004024u)
#define T0CCR LPC_REG(0xE0004028u)
#define T0EMR LPC_REG(0xE000403Cu)
#define T0CTCR LPC_REG(0xE0004070u)

// ---- UART0 (0xE000C000) and UART1 (0xE0010000) ----
#define U0RBR LPC_REG(0xE000C000u)
#define U0THR LPC_REG(0xE000C000u)
#define U0DLL LPC_REG(0xE000C000u)
#define U0IER LPC_REG(0xE000C004u)
#define U0DLM LPC_REG(0xE000C004u)
#define U0IIR LPC_REG(0xE000C008u)
#define U0FCR LPC_REG(0xE000C008u)
#define U0LCR LPC_REG(0xE000C00Cu)
#define U0LSR LPC_REG(0xE000C014u)
#define U0SCR LPC_REG(0xE000C01Cu)
#define U0FDR LPC_REG(0xE000C028u)
#define U0TER LPC_REG(0xE000C030u)

#define U1RBR LPC_REG(0xE0010000u)
#define U1THR LPC_REG(0xE0010000u)
#define U1DLL LPC_REG(0xE0010000u)
#define U1IER LPC_REG(0xE0010004u)
#define U1DLM LPC_REG(0xE0010004u)
#define U1IIR LPC_REG(0xE0010008u)
#define U1FCR LPC_REG(0xE0010008u)
#define U1LCR LPC_REG(0xE001000Cu)
#define U1MCR LPC_REG(0xE0010010u)
#define U1LSR LPC_REG(0xE0010014u)
#define U1MSR LPC_REG(0xE0010018u)
#define U1SCR LPC_REG(0xE001001Cu)
#define U1FDR LPC_REG(0xE0010028u)
#define U1TER LPC_REG(0xE0010030u)

// ---- SPI0 (0xE0020000) ----
#define S0SPCR LPC_REG(0xE0020000u)
#define S0SPSR LPC_REG(0xE0020004u)
#define S0SPDR LPC_REG(0xE0020008u)
#define S0SPCCR LPC_REG(0xE002000Cu)
#define S0SPINT LPC_REG(0xE002001Cu)

// ---- RTC (0xE0024000) ----
#define ILR LPC_REG(0xE0024000u)
#define CTC LPC_REG(0xE0024004u)
#define CCR LPC_REG(0xE0024008u)
#define CIIR LPC_REG(0xE002400Cu)
#define AMR LPC_REG(0xE0024010u)
#define CTIME0 LPC_REG(0xE0024014u)
#define CTIME1 LPC_REG(0xE0024018u)
#define CTIME2 LPC_REG(0xE002401Cu)
#define SEC LPC_REG(0xE0024020u)
#define MIN LPC_REG(0xE0024024u)
#define HOUR LPC_REG(0xE0024028u)
#define DOM LPC_REG(0xE002402Cu)
#define DOW LPC_REG(0xE0024030u)
#define DOY LPC_REG(0xE0024034u)
#define MONTH LPC_REG(0xE0024038u)
#define YEAR LPC_REG(0xE002403Cu)
#define ALSEC LPC_REG(0xE0024060u)
#define ALMIN LPC_REG(0xE0024064u)
#define ALHOUR LPC_REG(0xE0024068u)
#define ALDOM LPC_REG(0xE002406Cu)
#define ALDOW LPC_REG(0xE0024070u)
#define ALDOY LPC_REG(0xE0024074u)
#define ALMON LPC_REG(0xE0024078u)
#define ALYEAR LPC_REG(0xE002407Cu)
#define PREINT LPC_REG(0xE0024080u)
#define PREFRAC LPC_REG(0xE0024084u)

// ---- GPIO, legacy port registers (0xE0028000) ----
#define IOPIN0 LPC_REG(0xE0028000u)
#define IOSET0 LPC_REG(0xE0028004u)
#define IODIR0 LPC_REG(0xE0028008u)
#define IOCLR0 LPC_REG(0xE002800Cu)
#define IOPIN1 LPC_REG(0xE0028010u)
#define IOSET1 LPC_REG(0xE0028014u)
#define IODIR1 LPC_REG(0xE0028018u)
#define IOCLR1 LPC_REG(0xE002801Cu)

// ---- Pin connect block (0xE002C000) ----
#define PINSEL0 LPC_REG(0xE002C000u)
#define PINSEL1 LPC_REG(0xE002C004u)
#define PINSEL2 LPC_REG(0xE002C014u)

// ---- ADC1 (0xE0060000) ----
#define AD1CR LPC_REG(0xE0060000u)
#define AD1GDR LPC_REG(0xE0060004u)
#define AD1INTEN LPC_REG(0xE006000Cu)
#define AD1DR0 LPC_REG(0xE0060010u)
#define AD1DR4 LPC_REG(0xE0060020u)
#define AD1STAT LPC_REG(0xE0060030u)

// ---- USB device controller (0xE0090000) ----
#define USBDevIntSt LPC_REG(0xE0090000u)
#define USBDevIntEn LPC_REG(0xE0090004u)
#define USBDevIntClr LPC_REG(0xE0090008u)
#define USBDevIntSet LPC_REG(0xE009000Cu)
#define USBCmdCode LPC_REG(0xE0090010u)
#define USBCmdData LPC_REG(0xE0090014u)
#define USBRxData LPC_REG(0xE0090018u)
#define USBTxData LPC_REG(0xE009001Cu)
#define USBRxPLen LPC_REG(0xE0090020u)
#define USBTxPLen LPC_REG(0xE0090024u)
#define USBCtrl LPC_REG(0xE0090028u)
#define USBDevIntPri LPC_REG(0xE009002Cu)
#define USBEpIntSt LPC_REG(0xE0090030u)
#define USBEpIntEn LPC_REG(0xE0090034u)
#define USBEpIntClr LPC_REG(0xE0090038u)
#define USBEpIntSet LPC_REG(0xE009003Cu)
#define USBEpIntPri LPC_REG(0xE0090040u)
#define USBReEp LPC_REG(0xE0090044u)
#define USBEpInd LPC_REG(0xE0090048u)
#define USBMaxPSize LPC_REG(0xE009004Cu)

// ---- System control block (0xE01FC000) ----
#define MAMCR LPC_REG(0xE01FC000u)
#define MAMTIM LPC_REG(0xE01FC004u)
#define MEMMAP LPC_REG(0xE01FC040u)
#define PLL0CON LPC_REG(0xE01FC080u)
#define PLL0CFG LPC_REG(0xE01FC084u)
#define PLL0STAT LPC_REG(0xE01FC088u)
#define PLL0FEED LPC_REG(0xE01FC08Cu)
#define PLL1CON LPC_REG(0xE01FC0A0u)
#define PLL1CFG LPC_REG(0xE01FC0A4u)
#define PLL1STAT LPC_REG(0xE01FC0A8u)
#define PLL1FEED LPC_REG(0xE01FC0ACu)
#define PCON LPC_REG(0xE01FC0C0u)
#define PCONP LPC_REG(0xE01FC0C4u)
#define VPBDIV LPC_REG(0xE01FC100u)
#define EXTINT LPC_REG(0xE01FC140u)
#define INTWAKE LPC_REG(0xE01FC144u)
#define EXTMODE LPC_REG(0xE01FC148u)
#define EXTPOLAR LPC_REG(0xE01FC14Cu)
#define RSIR LPC_REG(0xE01FC180u)
#define SCS LPC_REG(0xE01FC1A0u)
#define USBIntSt LPC_REG(0xE01FC1C0u)

// The user manual calls the EINT wake register INTWAKE; the firmware's name for it.
#define EXTWAKE INTWAKE

// ---- Vectored interrupt controller (0xFFFFF000) ----
#define VICIRQStatus LPC_REG(0xFFFFF000u)
#define VICFIQStatus LPC_REG(0xFFFFF004u)
#define VICRawIntr LPC_REG(0xFFFFF008u)
#define VICIntSelect LPC_REG(0xFFFFF00Cu)
#define VICIntEnable LPC_REG(0xFFFFF010u)
#define VICIntEnClr LPC_REG(0xFFFFF014u)
#define VICSoftInt LPC_REG(0xFFFFF018u)
#define VICSoftIntClr LPC_REG(0xFFFFF01Cu)
#define VICProtection LPC_REG(0xFFFFF020u)
#define VICVectAddr LPC_PTR_REG(0xFFFFF030u)
#define VICDefVectAddr LPC_PTR_REG(0xFFFFF034u)
#define VICVectAddrN(n) LPC_PTR_REG(0xFFFFF100u + 4u * (n))
#define VICVectCntlN(n) LPC_REG(0xFFFFF200u + 4u * (n))
#define VICVectAddr0 VICVectAddrN(0)
#define VICVectAddr1 VICVectAddrN(1)
#define VICVectAddr2 VICVectAddrN(2)
#define VICVectAddr3 VICVectAddrN(3)
#define VICVectCntl0 VICVectCntlN(0)
#define VICVectCntl1 VICVectCntlN(1)
#define VICVectCntl2 VICVectCntlN(2)
#define VICVectCntl3 VICVectCntlN(3)

// VIC channel numbers of the sources the firmware uses (UM10139, "Connection of interrupt
// sources to the VIC"), and their bits in VICIntEnable, VICIntEnClr and VICIntSelect.
constexpr unsigned kVicSourceTimer0 = 4;
constexpr unsigned kVicSourceUart1 = 7;
constexpr unsigned kVicSourceRtc = 13;
constexpr unsigned kVicSourceEint2 = 16;
constexpr unsigned kVicTimer0 = 1u << kVicSourceTimer0;
constexpr unsigned kVicUart1 = 1u << kVicSourceUart1;
constexpr unsigned kVicRtc = 1u << kVicSourceRtc;
constexpr unsigned kVicEint2 = 1u << kVicSourceEint2;
