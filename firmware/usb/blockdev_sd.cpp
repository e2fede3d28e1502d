// SD card block device for USB mass storage, on the card driver's command level: no cache,
// every block goes to or comes from the card at once.
#include "usb/blockdev_sd.h"

#include "board/lpc214x.h"
#include "storage/sd_raw.h"

namespace {

constexpr uint32_t kCs = 1u << 7;  // P0.7
constexpr uint8_t kCmdGoIdle = 0, kCmdSendOpCond = 1, kCmdSetBlockLen = 16, kCmdReadBlock = 17;
constexpr uint8_t kDataToken = 0xFE;

// SPI0: mode 0, master, MSB first (0x20). 60 MHz / 150 = 400 kHz for the identification
// phase (SD spec 6.4.1), then 60 MHz / 8 = 7.5 MHz: S0SPCCR must be even and at least 8
// (UM10139 12.4.4), well inside a standard card's 25 MHz.
constexpr uint32_t kSpiMaster = 0x20;
constexpr uint32_t kSpiInitDivider = 150;
constexpr uint32_t kSpiFastDivider = 8;

// SD spec 4.2.3: initialisation ends within 1 s. A CMD1 round at 400 kHz takes 8 bytes
// (160 us), so 8000 of them cover it.
constexpr int kGoIdleTries = 100;
constexpr int kOpCondTries = 8000;
// SD spec 4.6.2: a read's data token within 100 ms, 93 750 bytes at 7.5 MHz.
constexpr uint32_t kReadTokenBytes = 93750;

constinit uint32_t blocks = 0;

bool card_init() {
  // SCK0, MISO0, MOSI0 on P0.4..P0.6 (PINSEL0 bits 13:8 = 01 01 01); P0.7 a GPIO output.
  PINSEL0 = (PINSEL0 & ~(0x3Fu << 8)) | (0x15u << 8);
  PINSEL0 &= ~(3u << 14);
  IOSET0 = kCs;
  IODIR0 |= kCs;
  S0SPCCR = kSpiInitDivider;
  S0SPCR = kSpiMaster;

  for (int i = 0; i < 10; i++) sd_raw_exchange(0xFF);  // 80 clocks with the card deselected
  sd_raw_select();
  uint8_t r1 = 0xFF;
  for (int i = 0; i < kGoIdleTries && r1 != 0x01; i++) r1 = sd_raw_send_command(kCmdGoIdle, 0);
  if (r1 != 0x01) {
    sd_raw_deselect();
    return false;
  }
  // CMD8 first; a version 1 card (CMD8 rejected) is started with CMD1.
  const uint8_t version = sd_raw_init_v2();
  r1 = version == SD_RAW_INIT_FAILED ? 0x01 : 0x00;
  if (version == SD_RAW_INIT_V1) {
    r1 = 0x01;
    for (int i = 0; i < kOpCondTries && (r1 & 0x01); i++) r1 = sd_raw_send_command(kCmdSendOpCond, 0);
  }
  // A high-capacity card's block length is fixed at 512.
  const bool ready =
      r1 == 0 && (version == SD_RAW_INIT_HIGH || sd_raw_send_command(kCmdSetBlockLen, 512) == 0);
  sd_raw_deselect();
  if (!ready) return false;
  // The capacity from the CSD (structure version 1 or 2), through the card driver.
  sd_raw_info info;
  if (!sd_raw_get_info(&info)) return false;
  blocks = info.blocks;
  S0SPCCR = kSpiFastDivider;
  return blocks != 0;
}

}  // namespace

BOOL BlockDevInit() {
  blocks = 0;
  if (!card_init()) {
    blocks = 0;
    return 0;
  }
  return 1;
}

uint32_t blockdev_blocks() { return blocks; }

BOOL blockdev_read(uint32_t block, uint8_t *buf, blockdev_wait_fn *while_waiting) {
  if (block >= blocks) return 0;
  if (!while_waiting) return sd_raw_read_sector(sd_raw_block_arg(block), buf);
  // sd_raw_read_block's CMD17, with the caller's work between polls for the token.
  sd_raw_select();
  if (sd_raw_send_command(kCmdReadBlock, sd_raw_block_arg(block)) != 0) {
    sd_raw_deselect();
    return 0;
  }
  for (uint32_t n = 0;; n++) {
    const uint8_t b = sd_raw_exchange(0xFF);
    if (b == kDataToken) break;
    if (b != 0xFF || n >= kReadTokenBytes) {  // an error token, or no answer
      sd_raw_deselect();
      return 0;
    }
    if ((n & 7) == 7) while_waiting();
  }
  for (int i = 0; i < 512; i++) buf[i] = sd_raw_exchange(0xFF);
  sd_raw_exchange(0xFF);  // CRC16, not checked
  sd_raw_exchange(0xFF);
  sd_raw_deselect();
  return 1;
}

BOOL blockdev_write(uint32_t block, const uint8_t *buf) {
  if (block >= blocks) return 0;
  return sd_raw_write_sector(sd_raw_block_arg(block), buf);
}
