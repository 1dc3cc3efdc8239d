#pragma once
#include <sys/stat.h>

#include <string>

#include "platform/FileSystem.h"

// What a file mode says an entry is.
EntryKind EntryKindOfMode(mode_t mode);

// Opens `nativePath` for reading when its last component is a regular file of its own: a link
// there is not followed, whatever it points to, and an entry of another kind is looked at
// without being opened, or, should it appear between the look and the open, opened without
// waiting (a FIFO without a writer, a device) and closed again. The descriptor is blocking,
// close-on-exec, and its status is in `info`. Returns -1 with errno set when no regular file
// could be opened; `kind` then says what was found (Missing for nothing, or when the entry
// cannot be looked at; RegularFile when it is one but cannot be opened, e.g. EACCES).
int OpenRegularFile(const std::string& nativePath, struct stat& info, EntryKind& kind);
