#pragma once

// Whether the C library's memchr is the fastest search for one byte over a buffer here. glibc
// picks a vector version for the processor when it loads; the msvcrt.dll a MinGW build calls
// compares a byte at a time (measured under Wine: the line reader ran at a sixth of the Linux
// speed). Where it is false the line reader uses its own block search.
bool LibraryByteSearchIsFast();
