#pragma once
#include <windows.h>

#include <string>

#include "platform/FileSystem.h"

// What the entry at `widePath` is by itself, without opening it: a reparse point (a symbolic
// link, a junction, a mount point) is a link whatever it points to, and a name the system maps
// to a device ("NUL", "COM1", "\\.\pipe\x") is a device or a pipe. `attributes`, when given,
// receives the entry's own attributes (times and size included) for the other kinds.
EntryKind LookAtEntry(const std::wstring& widePath, WIN32_FILE_ATTRIBUTE_DATA* attributes = nullptr);

// The kind of entry that a directory search's record or a handle's attributes describe.
EntryKind EntryKindOfAttributes(DWORD attributes);

// Opens `widePath` for reading when it is a regular file of its own, sharing read, write and
// delete with every other opener: a reparse point there is opened as itself, not followed, and
// refused; anything else is looked at without being opened. Its facts are in `info`. Returns
// INVALID_HANDLE_VALUE when no regular file could be opened, the system's error code then in
// `error` and what was found in `kind` (Missing for nothing, or when the entry cannot be looked
// at; RegularFile when it is one but cannot be opened, e.g. access denied). `looked`, when given,
// receives what the look before the open saw: its access time is the one from before the open,
// which Wine moves.
HANDLE OpenRegularFile(const std::wstring& widePath, BY_HANDLE_FILE_INFORMATION& info, EntryKind& kind,
                       DWORD& error, WIN32_FILE_ATTRIBUTE_DATA* looked = nullptr);
