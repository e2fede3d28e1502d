// USB Mass Storage Class Bulk-Only Transport 1.0: command block wrappers in on the bulk OUT
// endpoint, data in either direction, command status wrappers out on the bulk IN endpoint,
// with the thirteen host/device cases of BOT 6.7 and reset recovery (BOT 5.3.4). Commands
// go to the SCSI layer (msc_scsi); one logical unit.
#pragma once

#include <stdint.h>

// The interface's endpoints, as its descriptors give them.
constexpr uint8_t kMscBulkInEp = 0x85;
constexpr uint8_t kMscBulkOutEp = 0x02;
constexpr int kMscMaxPacket = 64;

// Bulk-Only Mass Storage Reset: back to waiting for a CBW, sense cleared. Stalls and data
// toggles are kept (BOT 3.1); a halt held for reset recovery becomes clearable again.
void MSCBotReset();
// Endpoint handlers for USBHwRegisterEPIntHandler.
void MSCBotBulkIn(uint8_t bEP, uint8_t bEPStatus);
void MSCBotBulkOut(uint8_t bEP, uint8_t bEPStatus);
