// Measurement noise of the simulated sensors, as a pure function of (seed, stream, index):
// a counter-based hash (splitmix64's finaliser) in place of a generator with state. A
// sample's noise therefore depends only on which sample it is (the device's own count of
// its samples), never on how often or in what order it was read, so two
// CPUs that read the same sample see the same value, and a read repeated or skipped changes
// nothing else.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace sim {

class SensorNoise {
 public:
  SensorNoise() = default;
  SensorNoise(bool on, uint64_t seed) : on_(on), seed_(seed) {}

  bool on() const { return on_; }
  uint64_t seed() const { return seed_; }

  static constexpr uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
  // A stream names one quantity of one device (and, for a device that restarts its sample
  // count, the run of samples).
  static constexpr uint64_t stream(uint64_t device, uint64_t channel, uint64_t run = 0) {
    return mix(mix(device) ^ (channel << 32) ^ run);
  }

  // The part of a draw that depends on the seed and the stream alone: a device that draws
  // every sample of a stream keeps it and passes it to the *_keyed forms (same values).
  uint64_t key(uint64_t stream) const { return mix(seed_ ^ stream); }

  uint64_t bits(uint64_t stream, uint64_t index) const { return bits_keyed(key(stream), index); }
  static constexpr uint64_t bits_keyed(uint64_t key, uint64_t index) { return mix(key ^ index); }
  // Uniform in [0, 1).
  double uniform(uint64_t stream, uint64_t index) const {
    return static_cast<double>(bits(stream, index) >> 11) * 0x1.0p-53;
  }
  // Standard normal (Box-Muller over two hashed uniforms), clipped at +-kClip so that a
  // bound on the noise exists (the free-fall detector uses it to skip samples that cannot
  // fall); beyond 5 sigma lie 6 in 10 million draws. 0 when the noise is off.
  static constexpr double kClip = 5.0;
  double gaussian(uint64_t stream, uint64_t index) const { return gaussian_keyed(key(stream), index); }
  double gaussian_keyed(uint64_t key, uint64_t index) const {
    if (!on_) return 0.0;
    const double u1 = (static_cast<double>(bits_keyed(key, 2 * index) >> 11) + 0.5) * 0x1.0p-53;
    const double u2 = static_cast<double>(bits_keyed(key, 2 * index + 1) >> 11) * 0x1.0p-53;
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    return std::clamp(z, -kClip, kClip);
  }

 private:
  bool on_ = false;
  uint64_t seed_ = 0;
};

}  // namespace sim
