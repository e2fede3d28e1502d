// SCSI commands of one direct-access logical unit (SPC-3, SBC-2) over the block device:
// TEST UNIT READY, REQUEST SENSE, INQUIRY, READ CAPACITY(10), READ(10), WRITE(10), MODE
// SENSE(6)/(10), PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT, READ FORMAT CAPACITIES and
// SYNCHRONIZE CACHE(10). Anything else answers CHECK CONDITION, ILLEGAL REQUEST.
//
// The transport starts a command with scsi_begin, moves its data with scsi_data_in or
// scsi_data_out (it may stop early when the host allows less), then reads scsi_status.
#pragma once

#include <stdint.h>

#include "usb/blockdev_sd.h"

constexpr uint32_t kScsiBlockSize = 512;

// Sense keys and additional sense codes (SPC-3 4.5.6, annex D).
constexpr uint8_t kSenseNotReady = 0x02;
constexpr uint8_t kSenseMediumError = 0x03;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kAscWriteError = 0x0C;
constexpr uint8_t kAscUnrecoveredReadError = 0x11;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscMediumNotPresent = 0x3A;

enum scsi_dir : uint8_t { kScsiNone, kScsiIn, kScsiOut };

// The data phase the device intends for a command.
struct scsi_xfer {
  uint8_t dir;      // scsi_dir
  uint32_t length;  // bytes
};

// `cdb` holds `cdb_len` valid bytes of a 16-byte command block. A command that fails
// before its data phase (bad field, block past the capacity, no medium) intends none, has
// set its sense and touches no block.
void scsi_begin(const uint8_t cdb[16], uint8_t cdb_len, scsi_xfer *x);
// The transport refuses a command block itself (bad LUN, bad length): the command fails
// with this sense and intends no data.
void scsi_refuse(uint8_t key, uint8_t asc);
// The next piece of an IN phase, at most `max` bytes (a whole block for READ(10): `max` must
// be at least kScsiBlockSize). Returns -1 when a block cannot be read. `while_waiting` runs
// now and then while the card prepares a block.
int scsi_data_in(uint8_t *buf, int max, blockdev_wait_fn *while_waiting = nullptr);
// The next piece of an OUT phase: whole blocks, except that the last piece of a phase the
// transport ends early may be short, and is then dropped. Returns 0 when a block cannot
// be written; the command then fails.
BOOL scsi_data_out(const uint8_t *buf, int len);
// 0: GOOD; 1: CHECK CONDITION (the sense says why).
uint8_t scsi_status();
void scsi_reset_sense();
