/*
 * Gives a fixed answer for Windows, without measuring anything at run time.
 */
#include "platform/ByteSearch.h"

bool LibraryByteSearchIsFast()
{
    return false;
}
