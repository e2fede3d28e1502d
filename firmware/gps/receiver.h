// The GPS receiver the firmware is built for: the CMake option LOGGER_RECEIVER (sirf, the
// default; ublox; mtk) defines LOGGER_RECEIVER_SIRF, _UBLOX or _MTK. It decides the line's
// baud rate, the configuration sentences (gps/gps.cpp) and the RMC forms parseRMC accepts
// (core/nmea.cpp); the log formats are the same for all three.
//
//   sirf   SiRF NMEA input (PSRF103, PSRF151); RMC of NMEA 0183 2.2, as the SiRF III sends
//          it; 4800 baud
//   ublox  u-blox 6 and later: PUBX,40 rate sentences, UBX-CFG-SBAS; RMC of NMEA 2.3 to
//          4.11; 9600 baud, the receivers' default on UART1
//   mtk    MediaTek MT3339 / MT3333 modules: PMTK314, PMTK220, PMTK313, PMTK301; RMC of
//          NMEA 2.3 to 4.11; 9600 baud, the modules' default
#pragma once

enum class Receiver { sirf, ublox, mtk };

#if defined(LOGGER_RECEIVER_UBLOX)
constexpr Receiver kReceiver = Receiver::ublox;
constexpr unsigned long kGpsBaud = 9600;
#elif defined(LOGGER_RECEIVER_MTK)
constexpr Receiver kReceiver = Receiver::mtk;
constexpr unsigned long kGpsBaud = 9600;
#else
constexpr Receiver kReceiver = Receiver::sirf;
constexpr unsigned long kGpsBaud = 4800;
#endif
