// Board services shared by every firmware module: the uncalibrated busy-wait, the watchdog
// reset, one conversion on ADC1, and the small integer-to-text helpers.
#pragma once

#include <stdint.h>

// Busy-waits count x 10000 loop iterations, nominally a millisecond a unit. A count of 0
// or less returns at once.
void delay_ms(int count);

// Restarts the whole chip through the watchdog: a correct feed starts it, an incorrect one
// resets at once. Returns only for the instants before the reset takes effect.
void reset();

// One 10-bit conversion on ADC1; `channel` is the SEL bit mask (16 selects AD1.4).
int get_adc_1(char channel);

// Decimal digits of a non-negative n, NUL-terminated.
void itoa(int n, char *s);
void reverse(char *s);

// The decimal digits of v, most significant first, no leading zeros ("0" for 0), without a
// NUL: the count, at most 10. The log rows, the file names and the receivers' sentences use
// it; rprintf keeps its own for field widths and hex.
int decimal_digits(uint32_t v, char out[10]);
