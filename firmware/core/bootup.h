// Board bring-up: console, SD card and its root directory, pins, SPI0, the VIC slots of
// the four handlers, the UART1 receive interrupt, Timer0 and the RTC (stopped). A card or
// file-system failure prints its message and resets, so start-up repeats until it works.
// No interrupt source is enabled when it returns.
#pragma once

void bootUp();

// Two of bootUp's steps, for a harness that sets up only the receiver's path:
// the four handlers' VIC slots in priority order (UART1, RTC, Timer0, EINT2), every other
// source FIQ (none is ever enabled);
void setupInterruptSlots();
// UART1's receive interrupt at every character (U1IER, and U1FCR's trigger level cleared).
void enableGpsReceive();
