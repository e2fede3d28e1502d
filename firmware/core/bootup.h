// Board bring-up: console, SD card and its root directory, pins, SPI0, the VIC slots of
// the four handlers, the UART1 receive interrupt, Timer0 and the RTC (stopped). A card or
// file-system failure prints its message and resets, so start-up repeats until it works.
// No interrupt source is enabled when it returns.
#pragma once

void bootUp();
