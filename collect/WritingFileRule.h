#pragma once
#include <cstdint>
#include <string>

#include "collect/TaskState.h"
#include "platform/ReadOnlyFile.h"

// The one rule of whether the file under the name of the file being written goes on from its
// cursor, used by the collector and by the tools that show what it will do next.

// The cursor of the file being written: its own values, or, in a key of an earlier version, the
// last cursor when that names the file being written. `present` false when there is none.
WritingCursor WritingCursorOf(const TaskStateValues& values, const std::string& logName);

// True when `file` (of `size` bytes) holds, up to the cursor, the text the cursor was saved on:
// reading goes on from the cursor. Otherwise the file is another one (replaced, rotated, or
// truncated and written again) and is read from its start. Before the first line the content
// tells nothing and the system's identity decides, which a rename keeps; a key of an earlier
// version is judged by what it kept (`legacy`), a bare one trusted as far as the file reaches.
bool ContinuesWriting(CReadOnlyFile& file, std::uint64_t size, const WritingCursor& writing,
                      const LegacyFingerprint& legacy);
