#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ReadOnlyFile.h"

// The bytes just before a saved position identify the text the cursor stands after: a file
// rewritten in place, or the copy of the file under another name, is recognised by them.

// Bytes before the position that the hash covers (fewer near the start of a file).
constexpr std::size_t kTailHashBytes = 32;

std::uint32_t TailHash(std::string_view bytes);

// The hash of the kTailHashBytes bytes of `file` before `position`; 0 when they cannot be read.
std::uint32_t TailHashAt(CReadOnlyFile& file, std::uint64_t position);
