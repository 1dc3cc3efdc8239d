#pragma once
// Marks a name for the module's export table; everything else stays hidden.
#define HARVEX_EXPORT __attribute__((visibility("default")))
