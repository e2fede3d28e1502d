// The LPC2148's memory map as the simulated chip decodes it, written from the user manual
// (UM10139 ch. 2, "LPC2141/2/4/6/8 memory map", and each peripheral's register chapter), not
// from the firmware's register header: a test holds the two against each other, so a wrong
// address in either is caught rather than mirrored.
#pragma once

#include <cstdint>

namespace sim::chip_map {

// On-chip memory.
constexpr uint32_t kFlash = 0x00000000u;
constexpr uint32_t kFlashSize = 512u * 1024;  // LPC2148: 512 KiB, the top 12 KiB the boot block's
constexpr uint32_t kRam = 0x40000000u;
constexpr uint32_t kRamSize = 32u * 1024;

// VPB (APB) peripherals: 2 MiB from 0xE0000000, each peripheral a 16 KiB block.
constexpr uint32_t kApbBase = 0xE0000000u;
constexpr uint32_t kApbSize = 0x00200000u;
constexpr uint32_t kApbBlock = 0x4000u;

constexpr uint32_t kWdt = 0xE0000000u;     // ch. 18, watchdog
constexpr uint32_t kTimer0 = 0xE0004000u;  // ch. 14
constexpr uint32_t kUart0 = 0xE000C000u;   // ch. 9
constexpr uint32_t kUart1 = 0xE0010000u;   // ch. 10
constexpr uint32_t kSpi0 = 0xE0020000u;    // ch. 12
constexpr uint32_t kRtc = 0xE0024000u;     // ch. 19
constexpr uint32_t kGpio = 0xE0028000u;    // ch. 8, legacy port registers
constexpr uint32_t kPinsel = 0xE002C000u;  // ch. 7, pin connect block
constexpr uint32_t kAdc1 = 0xE0060000u;    // ch. 16
constexpr uint32_t kUsb = 0xE0090000u;     // ch. 13
constexpr uint32_t kScb = 0xE01FC000u;     // ch. 3, system control block

// AHB: the VIC in the top 4 KiB of the address space.
constexpr uint32_t kVic = 0xFFFFF000u;     // ch. 5
constexpr uint32_t kVicSize = 0x1000u;
constexpr uint32_t kVicVectAddr = 0x030u;  // offset of VICVectAddr in the VIC

}  // namespace sim::chip_map
