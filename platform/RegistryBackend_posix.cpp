#include "platform/RegistryBackend.h"
#include "platform/RegistryStore_sqlite.h"

// Without a system registry the keys live in a store file of their own.
IRegistryBackend& RegistryBackend()
{
    return SqliteRegistryStore();
}
