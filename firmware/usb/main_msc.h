// USB mass-storage mode: the SD card shown to a USB host as a bulk-only mass-storage
// device (SCSI transparent command set, one logical unit) until bus power goes away.
#pragma once

#include <stdint.h>

// The maker's USB vendor identifier: pid.codes, the open-source vendor ID.
constexpr uint16_t kUsbVendorId = 0x1209;
constexpr uint16_t kUsbProductId = 0x0001;

// The whole descriptor set: device, configuration, interface, two bulk endpoints, the
// language list and three strings, then a 0 byte.
constexpr int kDescriptorListLength = 117;
extern const uint8_t abDescriptors[kDescriptorListLength];
// Reply buffer of the class requests.
extern uint8_t abClassReqData[4];

// Hands the card to the USB device stack and serves the host while P0.23 shows bus power.
// Returns 0 once it is gone, without disconnecting; the caller resets the board.
int main_msc();
