// The board's wiring: which pin does what. Bit masks for the IOSET/IOCLR/IOPIN registers.
#pragma once

#include <stdint.h>

namespace pins {
constexpr uint32_t kShtSck = 1u << 2;        // P0.2  SHT15 clock
constexpr uint32_t kShtData = 1u << 3;       // P0.3  SHT15 data (open drain)
constexpr uint32_t kSdCs = 1u << 7;          // P0.7  SD card chip select, active low
constexpr uint32_t kScpDataReady = 1u << 10; // P0.10 SCP1000 data ready
constexpr uint32_t kAccelInt = 1u << 15;     // P0.15 ADXL345 INT1 on EINT2
constexpr uint32_t kAccelCs = 1u << 17;      // P0.17 ADXL345 chip select, active low
constexpr uint32_t kGpsPower = 1u << 21;     // P0.21 GPS receiver power, high = on
constexpr uint32_t kUsbVbus = 1u << 23;      // P0.23 USB bus power present
constexpr uint32_t kLed = 1u << 31;          // P0.31 status LED; USB CONNECT in USB mode
constexpr uint32_t kScpPowerDown = 1u << 24; // P1.24 SCP1000 power-down
constexpr uint32_t kScpCs = 1u << 26;        // P1.26 SCP1000 chip select, active low
}  // namespace pins
