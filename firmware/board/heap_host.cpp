// The firmware's malloc and free on the simulated board (the firmware is built with
// -Dmalloc=fw_malloc -Dfree=fw_free): first fit over memory from the same _sbrk_r as on the
// chip, so the firmware runs out of RAM in simulation where it would on the board. All state
// is firmware RAM, so a simulated reset empties the heap as a chip reset does.
//
// Blocks lie end to end from the first break upward, each behind a 16-byte header. Free
// blocks are merged with the free blocks after them when freed and while a search passes
// them, so neighbours coalesce whichever is freed first. Under AddressSanitizer free space,
// headers excepted, is poisoned, so firmware that overruns a block is caught.
#include <stdint.h>
#include <stdlib.h>

#include "board/syscalls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr size_t kAlign = 16;

struct Header {
  size_t size;  // the whole block, header included, a multiple of kAlign
  size_t used;
};
static_assert(sizeof(Header) == kAlign);

char *heap_first;  // first block; 0 until the first allocation
char *heap_end;    // the break: end of the last block

Header *at(char *p) { return reinterpret_cast<Header *>(p); }

// Grows the heap by n bytes at its end; false when RAM is exhausted.
bool grow(size_t n) {
  void *p = _sbrk_r(nullptr, static_cast<ptrdiff_t>(n));
  if (p == reinterpret_cast<void *>(-1)) return false;
  char *c = static_cast<char *>(p);
  // New space is free space until a header is written into it. Memory from before a reset
  // may still carry poison of the previous run: start it afresh.
  HEAP_UNPOISON(c, n);
  HEAP_POISON(c, n);
  if (heap_first == nullptr) heap_first = c;
  heap_end = c + n;
  return true;
}

// Merges the free blocks that follow the free block b into it.
void absorb(Header *b) {
  char *next = reinterpret_cast<char *>(b) + b->size;
  while (next < heap_end && !at(next)->used) {
    const size_t s = at(next)->size;
    HEAP_POISON(next, sizeof(Header));
    b->size += s;
    next += s;
  }
}

}  // namespace

extern "C" void *fw_malloc(size_t n) noexcept {
  if (n > kHostHeapBytes) return nullptr;
  const size_t need = sizeof(Header) + (n == 0 ? kAlign : (n + kAlign - 1) / kAlign * kAlign);

  if (heap_first == nullptr) {
    // Start the heap on an aligned break.
    void *p = _sbrk_r(nullptr, 0);
    const size_t pad = (kAlign - reinterpret_cast<uintptr_t>(p) % kAlign) % kAlign;
    if (pad != 0 && _sbrk_r(nullptr, static_cast<ptrdiff_t>(pad)) == reinterpret_cast<void *>(-1)) {
      return nullptr;
    }
    if (!grow(need)) return nullptr;
    HEAP_UNPOISON(heap_first, sizeof(Header));
    at(heap_first)->size = need;
    at(heap_first)->used = 0;
  }

  Header *last = nullptr;
  for (char *p = heap_first; p < heap_end; p += at(p)->size) {
    Header *b = at(p);
    last = b;
    if (b->used) continue;
    absorb(b);
    if (b->size < need) continue;
    if (b->size - need >= sizeof(Header) + kAlign) {
      char *rest = p + need;
      HEAP_UNPOISON(rest, sizeof(Header));
      at(rest)->size = b->size - need;
      at(rest)->used = 0;
      b->size = need;
    }
    b->used = 1;
    HEAP_UNPOISON(p + sizeof(Header), n);
    return p + sizeof(Header);
  }

  // Nothing fits: extend the last block if it is free, else add one at the break.
  if (last != nullptr && !last->used) {
    if (!grow(need - last->size)) return nullptr;
    // The new bytes continue the last block.
    last->size = need;
    last->used = 1;
    HEAP_UNPOISON(reinterpret_cast<char *>(last) + sizeof(Header), n);
    return reinterpret_cast<char *>(last) + sizeof(Header);
  }
  char *p = heap_end;
  if (!grow(need)) return nullptr;
  HEAP_UNPOISON(p, sizeof(Header));
  at(p)->size = need;
  at(p)->used = 1;
  HEAP_UNPOISON(p + sizeof(Header), n);
  return p + sizeof(Header);
}

// A pointer that this heap did not hand out, or one already freed, is ignored.
extern "C" void fw_free(void *ptr) noexcept {
  if (ptr == nullptr || heap_first == nullptr) return;
  char *p = static_cast<char *>(ptr) - sizeof(Header);
  bool found = false;
  for (char *q = heap_first; q < heap_end; q += at(q)->size) {
    if (q == p) {
      found = true;
      break;
    }
    if (q > p) break;
  }
  if (!found || !at(p)->used) return;
  Header *b = at(p);
  b->used = 0;
  HEAP_POISON(p + sizeof(Header), b->size - sizeof(Header));
  absorb(b);
}
