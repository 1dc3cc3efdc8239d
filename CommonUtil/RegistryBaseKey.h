#pragma once

// The registry key under which the module keeps every value of its own: each task's key
// (the base key followed by the task's RegistryLocation) and the logger's "lenc".
extern const char* const kRegistryBaseKey;
