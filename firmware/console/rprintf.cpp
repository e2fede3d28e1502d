// The console's formatted print: %c %s %d %i %u %x (upper-case hex digits for both x and X),
// an optional fill flag (space or 0) with one width digit, and an ignored "l" (every integer
// is 32 bits on the chip). Each directive costs one delay unit, as does the start.
#include "console/rprintf.h"

#include <stdarg.h>
#include <stdint.h>

#include "board/board.h"

namespace {

using putchar_fn = int (*)(int);
constinit putchar_fn putcharfunc = nullptr;

void myputchar(unsigned char c) {
  if (c == '\n') putcharfunc('\r');
  putcharfunc(c);
}

// Digits from the end of scratch backwards; width counts digits only and never cuts.
void print_number(uint32_t u, unsigned base, char fill, int width) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char scratch[12];
  char *q = scratch + sizeof scratch - 1;
  *q = '\0';
  int len = 0;
  do {
    *--q = kDigits[u % base];
    u /= base;
    ++len;
  } while (u != 0);
  while (len < width && q > scratch) {
    *--q = fill;
    ++len;
  }
  while (*q != '\0') myputchar(static_cast<unsigned char>(*q++));
}

}  // namespace

void rprintf_devopen(int (*put)(int)) { putcharfunc = put; }

void rprintf(const char *format, ...) {
  // Without an output routine there is nowhere to print: calling through a null pointer
  // would jump to address 0.
  if (putcharfunc == nullptr) return;
  va_list ap;
  va_start(ap, format);
  const char *p = format;
  for (;;) {
    delay_ms(1);
    char c;
    while ((c = *p++) != '%') {
      if (c == '\0') {
        va_end(ap);
        return;
      }
      myputchar(static_cast<unsigned char>(c));
    }

    // A directive. A format that ends inside one stops at its NUL and emits nothing for it.
    char fill = ' ';
    int width = 0;
    bool is_long = false;
    c = *p++;
    if (c == ' ' || c == '0') {
      fill = c;
      c = *p++;
      if (c >= '0' && c <= '9') {
        width = c - '0';
        c = *p++;
      }
    }
    if (c == 'l' || c == 'L') {
      is_long = true;
      c = *p++;
    }
    if (c == '\0') break;

    // A long is 32 bits on the chip and 64 on the host: take what the caller passed.
    auto next_unsigned = [&]() -> uint32_t {
      return is_long ? static_cast<uint32_t>(va_arg(ap, unsigned long)) : va_arg(ap, unsigned int);
    };

    switch (c) {
      case 'c':
      case 'C':
        myputchar(static_cast<unsigned char>(va_arg(ap, int)));
        break;
      case 's':
      case 'S': {
        const char *s = va_arg(ap, const char *);
        if (s != nullptr) {
          while (*s != '\0') myputchar(static_cast<unsigned char>(*s++));
        }
        break;
      }
      case 'd':
      case 'D':
      case 'i':
      case 'I': {
        const int32_t v = is_long ? static_cast<int32_t>(va_arg(ap, long)) : va_arg(ap, int);
        // The magnitude as unsigned, so that the most negative value prints whole.
        uint32_t u = static_cast<uint32_t>(v);
        if (v < 0) {
          myputchar('-');
          u = 0u - u;
        }
        print_number(u, 10, fill, width);
        break;
      }
      case 'u':
      case 'U':
        print_number(next_unsigned(), 10, fill, width);
        break;
      case 'x':
      case 'X':
        print_number(next_unsigned(), 16, fill, width);
        break;
      default:
        myputchar(static_cast<unsigned char>(c));
        break;
    }
  }
  va_end(ap);
}
