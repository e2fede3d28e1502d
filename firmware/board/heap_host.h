// Read first by every firmware file of the host build (cmake/host.cmake, -include). The
// firmware is compiled with malloc and free renamed to the simulated board's fw_malloc and
// fw_free (heap_host.cpp). libstdc++'s <cstdlib> #undefs both names and then names ::malloc,
// so the C library's header is read here once, before the renaming takes hold.
#pragma once

#undef malloc
#undef free
#include <stdlib.h>
#ifdef __cplusplus
#include <cstdlib>
#endif
#define malloc fw_malloc
#define free fw_free

#ifdef __cplusplus
extern "C" {
void *fw_malloc(size_t n) noexcept;
void fw_free(void *ptr) noexcept;
}
#else
void *fw_malloc(size_t n);
void fw_free(void *ptr);
#endif
