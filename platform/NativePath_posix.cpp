/*
 * Gives NativePath the separator it converts to on POSIX systems.
 */
#include "platform/NativePath.h"

const char kNativeSeparator = '/';
