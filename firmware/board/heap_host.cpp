// The firmware's malloc and free on the simulated board (the firmware is built with
// -Dmalloc=fw_malloc -Dfree=fw_free): first fit over memory from the same _sbrk_r as on the
// chip, so the firmware runs out of RAM in simulation where it would on the board. All state
// is firmware RAM, so a simulated reset empties the heap as a chip reset does.
//
// Blocks lie end to end from the first break upward, each behind a 16-byte header. A freed
// block absorbs the free blocks after it, and a search absorbs them as it passes, so
// neighbours coalesce whichever is freed first. Under AddressSanitizer everything but the
// bytes handed out is poisoned (headers, padding, free space), so a block overrun is caught;
// the allocator reads its headers with instrumentation off.
#include <stdint.h>
#include <stdlib.h>

#include "board/syscalls.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define HEAP_HEADER_ACCESS __attribute__((no_sanitize("address")))
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#define HEAP_HEADER_ACCESS
#endif

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;

struct Header {
  size_t size;  // the whole block, header included, a multiple of kAlign
  size_t used;
};
static_assert(sizeof(Header) <= kHeader);

char *heap_first;  // first block; 0 until the first allocation
char *heap_end;    // the break: end of the last block

HEAP_HEADER_ACCESS size_t block_size(const char *p) {
  return reinterpret_cast<const Header *>(p)->size;
}
HEAP_HEADER_ACCESS bool block_used(const char *p) {
  return reinterpret_cast<const Header *>(p)->used != 0;
}
HEAP_HEADER_ACCESS void set_block(char *p, size_t size, bool used) {
  reinterpret_cast<Header *>(p)->size = size;
  reinterpret_cast<Header *>(p)->used = used ? 1 : 0;
}

// Grows the heap by n bytes at its end; false when RAM is exhausted.
bool grow(size_t n) {
  void *p = _sbrk_r(nullptr, static_cast<ptrdiff_t>(n));
  if (p == reinterpret_cast<void *>(-1)) return false;
  char *c = static_cast<char *>(p);
  HEAP_POISON(c, n);
  if (heap_first == nullptr) heap_first = c;
  heap_end = c + n;
  return true;
}

// Merges the free blocks that follow the free block p into it.
void absorb(char *p) {
  size_t size = block_size(p);
  while (p + size < heap_end && !block_used(p + size)) size += block_size(p + size);
  set_block(p, size, false);
}

char *hand_out(char *p, size_t n) {
  HEAP_UNPOISON(p + kHeader, n);
  return p + kHeader;
}

}  // namespace

extern "C" void *fw_malloc(size_t n) noexcept {
  if (n > kHostHeapBytes) return nullptr;
  const size_t need = kHeader + (n == 0 ? kAlign : (n + kAlign - 1) / kAlign * kAlign);

  if (heap_first == nullptr) {
    // Start the heap on an aligned break.
    void *p = _sbrk_r(nullptr, 0);
    const size_t pad = (kAlign - reinterpret_cast<uintptr_t>(p) % kAlign) % kAlign;
    if (pad != 0 && _sbrk_r(nullptr, static_cast<ptrdiff_t>(pad)) == reinterpret_cast<void *>(-1)) {
      return nullptr;
    }
    if (!grow(need)) return nullptr;
    set_block(heap_first, need, false);
  }

  char *last = nullptr;
  for (char *p = heap_first; p < heap_end; p += block_size(p)) {
    last = p;
    if (block_used(p)) continue;
    absorb(p);
    const size_t size = block_size(p);
    if (size < need) continue;
    if (size - need >= kHeader + kAlign) {
      set_block(p + need, size - need, false);
      set_block(p, need, true);
    } else {
      set_block(p, size, true);
    }
    return hand_out(p, n);
  }

  // Nothing fits: extend the last block if it is free, else add one at the break.
  if (last != nullptr && !block_used(last)) {
    if (!grow(need - block_size(last))) return nullptr;
    set_block(last, need, true);
    return hand_out(last, n);
  }
  char *p = heap_end;
  if (!grow(need)) return nullptr;
  set_block(p, need, true);
  return hand_out(p, n);
}

// A pointer that this heap did not hand out, or one already freed, is ignored.
extern "C" void fw_free(void *ptr) noexcept {
  if (ptr == nullptr || heap_first == nullptr) return;
  const uintptr_t target = reinterpret_cast<uintptr_t>(ptr) - kHeader;
  char *p = heap_first;
  while (p < heap_end && reinterpret_cast<uintptr_t>(p) < target) p += block_size(p);
  if (p >= heap_end || reinterpret_cast<uintptr_t>(p) != target || !block_used(p)) return;
  HEAP_POISON(p, block_size(p));
  set_block(p, block_size(p), false);
  absorb(p);
}
