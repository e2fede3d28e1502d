// The four interrupt handlers and the data they share with the acquisition loop.
//
// The handlers are reached only through the VIC slots that bootUp fills in:
//   slot 0  UART1 (source 7)   ISR_RxData1
//   slot 1  RTC (source 13)    ISR_RTC
//   slot 2  Timer0 (source 4)  ISR_Timer0
//   slot 3  EINT2 (source 16)  ISR_EINT2
// Each ends by writing VICVectAddr, which ends its service at the VIC.
//
// Flags and counts that a handler writes while the loop polls them are volatile so that the
// loop rereads them on every pass; the loop guards the rest by masking the handler's source.
#pragma once

// Longest sentence handed to the loop, line feed included; also the size of both sentence
// buffers (the capture's and the loop's copy).
constexpr int kGpsMessageSize = 80;

// Sentence being received. A completed sentence occupies positions 0 to gps_message_size - 1
// and ends with its line feed; the loop clears the bytes it copies.
extern char gps_message[kGpsMessageSize];
// Position of the next byte; kGpsMessageSize while an over-long line is being discarded.
extern volatile int gps_message_index;
// Length of the last completed sentence, line feed included (1 to kGpsMessageSize).
extern volatile int gps_message_size;
// 1: a completed sentence waits in gps_message. The next byte that is not a line feed
// clears it, so the loop must take the sentence over within one character time.
extern volatile char gps_message_complete;
// 1: a tick asks the loop for a sample.
extern volatile char read_sensors;
// Ticks handled in this burst.
extern volatile int log_count;
// Phase of the LED pattern, 0 to 10.
extern volatile unsigned char led_blink;

void ISR_RxData1();
void ISR_Timer0();
void ISR_RTC();
void ISR_EINT2();
