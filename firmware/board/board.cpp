// Board services shared by both builds: the watchdog reset, ADC1 and the integer helpers.
#include "board/board.h"

#include "board/lpc214x.h"

namespace {
constexpr uint32_t kWdEn = 1u << 0;
constexpr uint32_t kWdReset = 1u << 1;

constexpr uint32_t kAdClkDiv = 14u << 8;  // 60 MHz / (14 + 1) = 4 MHz, the ADC's maximum 4.5 MHz
constexpr uint32_t kAdPdn = 1u << 21;     // converter operational
constexpr uint32_t kAdStartNow = 1u << 24;
constexpr uint32_t kAdDone = 1u << 31;
}  // namespace

void reset() {
  WDMOD |= kWdEn | kWdReset;
  // A correct feed starts the watchdog; a wrong one while it runs resets the chip at once
  // (UM10139, WDFEED), without waiting for the timeout.
  WDFEED = 0xAA;
  WDFEED = 0x55;
  WDFEED = 0xAA;
  WDFEED = 0x00;
}

int get_adc_1(char channel) {
  AD1CR = 0;
  AD1GDR = 0;
  AD1CR = static_cast<uint8_t>(channel) | kAdClkDiv | kAdPdn;
  AD1CR |= kAdStartNow;
  // Reading AD1GDR clears DONE but keeps the result: take both from the same read.
  uint32_t gdr;
  do {
    gdr = AD1GDR;
  } while (!(gdr & kAdDone));
  return static_cast<int>((gdr >> 6) & 0x3FF);
}

void reverse(char *s) {
  int j = 0;
  while (s[j] != '\0') ++j;
  for (int i = 0, k = j - 1; i < k; ++i, --k) {
    char c = s[i];
    s[i] = s[k];
    s[k] = c;
  }
}

void itoa(int n, char *s) {
  int i = 0;
  do {
    s[i++] = static_cast<char>('0' + n % 10);
  } while ((n /= 10) > 0);
  s[i] = '\0';
  reverse(s);
}

int decimal_digits(uint32_t v, char out[10]) {
  char rev[10];
  int n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}
