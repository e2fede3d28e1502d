// Polled drivers of UART0 and UART1. UART1 carries the GPS receiver and the console.
#pragma once

void init_serial0(unsigned long baudrate);
void init_serial1(unsigned long baudrate);

int putc_serial0(int ch);
int putc_serial1(int ch);
int putchar_serial0(int ch);  // a line feed goes out as CR LF
void putstring_serial0(const char *string);

int getc0();
int getc1();
int getkey_serial0();  // 0 at once when nothing was received
