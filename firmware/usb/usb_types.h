// The USB stack's truth type: its operations answer BOOL, nonzero for success.
#pragma once

typedef int BOOL;
