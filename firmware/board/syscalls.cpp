// C library glue. The firmware has no standard streams and no files outside its own FAT16
// code; only the heap break does real work.
#include "board/syscalls.h"

#include <stdint.h>

#if defined(LOGGER_CHIP)

#include <reent.h>
#include <sys/stat.h>

// From the linker script: the heap starts at the top of the stack area and ends with RAM.
extern "C" char end[];
extern "C" char __ram_end__[];

static char *heap_bottom() { return end; }
static char *heap_top() { return __ram_end__; }

#else

// Firmware RAM (zero-initialised), so that a simulated reset also empties the heap.
alignas(16) static char heap_ram[kHostHeapBytes];

static char *heap_bottom() { return heap_ram; }
static char *heap_top() { return heap_ram + kHostHeapBytes; }

#endif

static char *heap_ptr;  // the current break; 0 until the first call

// Past either end of the heap the request fails with (void *) -1, the C library's sign of
// failure, and the break stays where it was: nothing above RAM (or below the stacks' top)
// is ever handed out.
extern "C" void *_sbrk_r(struct _reent * /*r*/, ptrdiff_t nbytes) {
  if (heap_ptr == nullptr) heap_ptr = heap_bottom();
  const uintptr_t brk = reinterpret_cast<uintptr_t>(heap_ptr);
  const uintptr_t room_up = reinterpret_cast<uintptr_t>(heap_top()) - brk;
  const uintptr_t room_down = brk - reinterpret_cast<uintptr_t>(heap_bottom());
  if (nbytes > 0 && static_cast<uintptr_t>(nbytes) > room_up) return reinterpret_cast<void *>(-1);
  if (nbytes < 0 && static_cast<uintptr_t>(-(nbytes + 1)) + 1 > room_down) {
    return reinterpret_cast<void *>(-1);
  }
  char *prev = heap_ptr;
  heap_ptr = reinterpret_cast<char *>(brk + static_cast<uintptr_t>(nbytes));
  return prev;
}

#if defined(LOGGER_CHIP)

// newlib's reentrant system calls.
extern "C" _ssize_t _read_r(struct _reent * /*r*/, int /*file*/, void * /*ptr*/, size_t /*len*/) {
  return 0;
}

extern "C" _ssize_t _write_r(struct _reent * /*r*/, int /*file*/, const void * /*ptr*/,
                             size_t len) {
  return static_cast<_ssize_t>(len);
}

extern "C" int _close_r(struct _reent * /*r*/, int /*file*/) { return 0; }

extern "C" _off_t _lseek_r(struct _reent * /*r*/, int /*file*/, _off_t /*ptr*/, int /*dir*/) {
  return 0;
}

extern "C" int _fstat_r(struct _reent * /*r*/, int /*file*/, struct stat *st) {
  st->st_mode = S_IFCHR;  // 0x2000: a character device
  return 0;
}

extern "C" int isatty(int /*file*/) { return 1; }

#endif
