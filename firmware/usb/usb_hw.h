// The LPC214x USB device controller (UM10139 ch. 14) in slave mode, polled: endpoint
// realisation, packet reads and writes through USBRxData/USBTxData, and the serial interface
// engine's commands through USBCmdCode/USBCmdData. No layer above this one sees a register.
//
// Endpoint addresses are USB's: bit 7 set for IN, bits 3..0 the number. The controller counts
// physical endpoints, 2 x number + direction (EP2 OUT = 4, EP5 IN = 11).
#pragma once

#include <stdint.h>

#include "usb/usb_types.h"

// Select Endpoint status (UM10139 14.10): what an endpoint handler receives.
constexpr uint8_t kEpStFull = 0x01;        // FE: OUT has a packet / IN has no free buffer
constexpr uint8_t kEpStStalled = 0x02;     // ST
constexpr uint8_t kEpStSetup = 0x04;       // STP: the last packet received was a SETUP
constexpr uint8_t kEpStOverwritten = 0x08; // PO: a SETUP overwrote the previous packet
constexpr uint8_t kEpStNaked = 0x10;       // EPN: a NAK was sent
constexpr uint8_t kEpStBuf1Full = 0x20;    // B_1_FULL
constexpr uint8_t kEpStBuf2Full = 0x40;    // B_2_FULL

// Get Device Status bits (UM10139 14.10).
constexpr uint8_t kDevStConnect = 0x01;
constexpr uint8_t kDevStConnectChange = 0x02;
constexpr uint8_t kDevStSuspend = 0x04;
constexpr uint8_t kDevStSuspendChange = 0x08;
constexpr uint8_t kDevStReset = 0x10;

// Called from USBHwISR with the endpoint address and its Select Endpoint status.
typedef void usb_ep_handler_t(uint8_t bEP, uint8_t bEPStatus);
// Called from USBHwISR with the Get Device Status bits on a device status event.
typedef void usb_dev_handler_t(uint8_t bDevStatus);

// Powers the block (PCONP bit 31), starts the 48 MHz USB clock (PLL1), gives P0.23 its VBUS
// and P0.31 its CONNECT function, clears every interrupt and realises control endpoint 0
// with 64-byte packets. Soft connect stays off. Returns 0 when PLL1 or the engine does not
// answer within its bound.
BOOL usbhw_init();

// Set Mode with `bIntBits`: which NAKs raise endpoint events (0x20: bulk IN).
void USBHwNakIntEnable(uint8_t bIntBits);
// Soft connect on or off (Set Device Status, CON).
void USBHwConnect(BOOL fConnect);
// One handler per endpoint number, shared by its IN and OUT directions; enables the
// events of the endpoint `bEP` names (only that direction).
void USBHwRegisterEPIntHandler(uint8_t bEP, usb_ep_handler_t *pfnHandler);
void usbhw_register_dev_handler(usb_dev_handler_t *pfnHandler);
// Services the events pending at the call once each: device status, then each endpoint.
void USBHwISR();

// Set Address with the device enabled; the engine applies it after the status stage.
void usbhw_set_address(uint8_t address);
// Configure Device: non-control endpoints answer only while configured.
void usbhw_configure(BOOL configured);
void usbhw_ep_realise(uint8_t ep, uint16_t max_packet);
uint8_t usbhw_ep_status(uint8_t ep);  // Select Endpoint; does not clear the event
// Stall or unstall (Set Endpoint Status). Either re-initialises a non-control endpoint: its
// buffers are flushed, packets the host has not taken included, and the data toggle is DATA0.
void usbhw_ep_stall(uint8_t ep, BOOL stall);
// Counts the re-initialisations of endpoint `ep` (modulo 256): a packet written before the
// count moved is gone.
uint8_t usbhw_ep_reinits(uint8_t ep);
// Reads the next packet of OUT endpoint `ep` and frees its buffer. Copies at most `max`
// bytes; returns the packet's length (which may exceed `max`), or -1 when none was ready.
int usbhw_ep_read(uint8_t ep, uint8_t *buf, int max);
// Writes one packet (0 to max packet bytes) into IN endpoint `ep` and validates it.
void usbhw_ep_write(uint8_t ep, const uint8_t *buf, int len);
