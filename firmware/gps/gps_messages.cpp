// The named operations, the same for every receiver: each is one of the receiver's own two.
#include "gps/gps.h"

void enable_waas() { configure_gps_waas(1); }
void disable_waas() { configure_gps_waas(0); }
void enable_gps_gga_msgs(uint8_t freq) { config_gps_msgs(kMsgGga, freq); }
void disable_gps_gga_msgs() { config_gps_msgs(kMsgGga, 0); }
void enable_gps_rmc_msgs(uint8_t freq) { config_gps_msgs(kMsgRmc, freq); }
void disable_gps_rmc_msgs() { config_gps_msgs(kMsgRmc, 0); }
