// The console's small formatted print. Every "\n" goes out as CR LF.
#pragma once

void rprintf_devopen(int (*put)(int));
void rprintf(const char *format, ...);
