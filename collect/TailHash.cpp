#include "collect/TailHash.h"

std::uint32_t TailHash(std::string_view bytes)
{
    // FNV-1a: cheap and good enough to tell other text from the text read before.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes)
    {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::uint32_t TailHashAt(CReadOnlyFile& file, std::uint64_t position)
{
    char bytes[kTailHashBytes];
    const std::uint64_t start = position > kTailHashBytes ? position - kTailHashBytes : 0;
    const std::size_t wanted = static_cast<std::size_t>(position - start);
    const std::ptrdiff_t got = file.ReadAt(start, bytes, wanted);
    if (got != static_cast<std::ptrdiff_t>(wanted))
        return 0;
    return TailHash(std::string_view(bytes, wanted));
}
