// The sleep between bursts: everything but the RTC unpowered, the processor idle until
// the RTC minute alarm or the accelerometer's free-fall interrupt (EINT2), then back up.
#pragma once

// PCONP as it stood just before sleep.
extern unsigned int power_register_values;

// Writes out the sensor-log buffer, switches the GPS receiver off and the SCP1000 to
// power-down, sets the alarm `duration` minutes (1 to 60) ahead and idles. Returns once an
// interrupt has woken the processor.
void goToSleep(int duration);
// Power back, the GPS receiver and the SCP1000 set up again, a new burst with log_count 0
// and no RTC time until the next sentence.
void wakeUp();
