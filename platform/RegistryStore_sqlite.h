#pragma once
#include "platform/RegistryBackend.h"

// The registry store in an SQLite file ("registry.db" beside the executable unless pointed
// elsewhere): one connection shared by every key object of the process, taken in turn, opened
// on first use and opened again when the file was replaced, the process forked or an access
// failed. Other processes may use the same file at the same time. Never destroyed; its
// connection is closed when the library is unloaded or the process ends.
IRegistryBackend& SqliteRegistryStore();
