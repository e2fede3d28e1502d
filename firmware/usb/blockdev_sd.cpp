// SD card block device for USB mass storage, on the card driver's command level: no cache,
// every block goes to or comes from the card at once.
#include "usb/blockdev_sd.h"

#include "board/lpc214x.h"
#include "storage/sd_raw.h"

namespace {

constexpr uint32_t kCs = 1u << 7;  // P0.7
constexpr uint8_t kCmdGoIdle = 0, kCmdSendOpCond = 1, kCmdSendCsd = 9, kCmdSetBlockLen = 16;
constexpr uint8_t kDataToken = 0xFE;

// SPI0: mode 0, master, MSB first (0x20). 60 MHz / 150 = 400 kHz for the identification
// phase (SD spec 6.4.1), then 60 MHz / 8 = 7.5 MHz: S0SPCCR must be even and at least 8
// (UM10139 12.4.4), well inside a standard card's 25 MHz.
constexpr uint32_t kSpiMaster = 0x20;
constexpr uint32_t kSpiInitDivider = 150;
constexpr uint32_t kSpiFastDivider = 8;

// SD spec 4.2.3: initialisation ends within 1 s. A CMD1 round at 400 kHz takes 8 bytes
// (160 us), so 8000 of them cover it; the CSD token comes within 100 ms at most.
constexpr int kGoIdleTries = 100;
constexpr int kOpCondTries = 8000;
constexpr int kCsdTokenBytes = 5000;

constinit uint32_t blocks = 0;

bool read_csd(uint8_t csd[16]) {
  if (sd_raw_send_command(kCmdSendCsd, 0) != 0) return false;
  int n = 0;
  while (sd_raw_exchange(0xFF) != kDataToken) {
    if (++n >= kCsdTokenBytes) return false;
  }
  for (int i = 0; i < 16; i++) csd[i] = sd_raw_exchange(0xFF);
  sd_raw_exchange(0xFF);  // CRC16, not checked
  sd_raw_exchange(0xFF);
  return true;
}

// CSD structure version 1 (SD spec 5.3.2): capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2)
// blocks of 2^READ_BL_LEN bytes.
uint32_t csd_blocks(const uint8_t csd[16]) {
  if ((csd[0] >> 6) != 0) return 0;
  const uint32_t read_bl_len = csd[5] & 0x0F;
  const uint32_t c_size = ((csd[6] & 0x03u) << 10) | (static_cast<uint32_t>(csd[7]) << 2) | (csd[8] >> 6);
  const uint32_t c_size_mult = ((csd[9] & 0x03u) << 1) | (csd[10] >> 7);
  const uint32_t shift = c_size_mult + 2 + read_bl_len;
  if (shift < 9 || shift > 20) return 0;
  return (c_size + 1) << (shift - 9);
}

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
  r1 = 0x01;
  for (int i = 0; i < kOpCondTries && (r1 & 0x01); i++) r1 = sd_raw_send_command(kCmdSendOpCond, 0);
  if (r1 != 0 || sd_raw_send_command(kCmdSetBlockLen, 512) != 0) {
    sd_raw_deselect();
    return false;
  }
  uint8_t csd[16];
  const bool have_csd = read_csd(csd);
  sd_raw_deselect();
  if (!have_csd) return false;
  blocks = csd_blocks(csd);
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

BOOL blockdev_read(uint32_t block, uint8_t *buf) {
  if (block >= blocks) return 0;
  return sd_raw_read_block(block * 512u, buf);
}

BOOL blockdev_write(uint32_t block, const uint8_t *buf) {
  if (block >= blocks) return 0;
  return sd_raw_write_block(block * 512u, buf);
}
