// The heap break behind the C library's allocator (newlib's malloc on the chip, fw_malloc on
// the simulated board). The heap runs from `end` (the top of the stack area) to the end of
// RAM; a request that would pass either bound returns (void *) -1 and moves nothing.
#pragma once

#include <stddef.h>

struct _reent;

extern "C" void *_sbrk_r(struct _reent *r, ptrdiff_t nbytes);

#if !defined(LOGGER_CHIP)
// The simulated board's heap RAM: what the chip has left between the stacks and the end of
// its 32 KiB once the full firmware's data and bss are placed (see docs/board-services.md).
constexpr size_t kHostHeapBytes = 20 * 1024;
#endif
