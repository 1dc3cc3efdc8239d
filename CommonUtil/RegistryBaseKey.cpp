/*
 * Defines the machine-wide registry path under which the logger finds "lenc".
 */
#include "CommonUtil/RegistryBaseKey.h"

const char* const kRegistryBaseKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi";
