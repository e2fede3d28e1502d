// Arbitrary bytes as a trip file: the TOML reader and the trip model must answer every input
// with a trip or a TripError, never a crash, a hang or a read out of bounds. Paths in the
// input resolve against a directory that does not exist.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "sim/trip/trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    sim::Trip t = sim::Trip::parse(std::string_view(reinterpret_cast<const char *>(data), size), "fuzz.toml",
                                   "/nonexistent-trip-fuzz-dir");
    (void)t.reading_at(t.duration_s / 2);
  } catch (const sim::TripError &) {
  }
  return 0;
}
