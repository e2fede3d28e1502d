// Control endpoint 0 and the standard device requests (USB 2.0 ch. 9), over usb_hw.
//
// Requests go to a handler by their type (bits 6..5 of bmRequestType: 0 standard, 1 class,
// 2 vendor). A handler answers with a reply length and data pointer; the stack sends at most
// wLength bytes of it in 64-byte packets, or a zero-length status stage, or stalls endpoint
// 0 when the handler refuses. Standard requests are answered here, from the descriptor list.
#pragma once

#include <stdint.h>

#include "usb/usb_hw.h"

struct TSetupPacket {
  uint8_t bmRequestType;
  uint8_t bRequest;
  uint16_t wValue;
  uint16_t wIndex;
  uint16_t wLength;
};

// On entry *ppbData points at the handler's data store (holding the OUT data stage, if any)
// and *piLen is 0. Returns nonzero when the request was handled.
typedef BOOL usb_request_handler_t(TSetupPacket *pSetup, int *piLen, uint8_t **ppbData);

// Every data store must hold this many bytes: a host-to-device data stage longer than this
// is stalled before any of it is taken.
constexpr int kUsbDataStoreSize = 4;

constexpr int kUsbMaxPacket0 = 64;

// Brings the controller up (usbhw_init) and takes over endpoint 0 and bus resets.
// Returns 0 when the controller did not come up.
BOOL USBInit();
// The descriptor list: descriptors back to back, each starting with its length, ended by a
// 0 byte. It is found by type and by index among those of its type, in list order.
void USBRegisterDescriptors(const uint8_t *pabDescriptors);
void USBRegisterRequestHandler(int iType, usb_request_handler_t *pfnHandler, uint8_t *pbDataStore);

// A class that needs a halt to outlive CLEAR_FEATURE (bulk-only transport, 6.6.1: until reset
// recovery) holds it; CLEAR_FEATURE then succeeds but leaves the endpoint stalled.
void usb_ctrl_hold_halt(uint8_t ep, BOOL hold);
// Counts bus resets and configuration changes, so a class can tell that its endpoints
// were reset under it.
uint32_t usb_ctrl_epoch();
