#pragma once
#include <cstdint>
#include <string>

namespace testsupport {

// A tmpfs of `bytes` mounted on `directory` while the object lives (unmounted lazily at its
// end). Needs the right to mount: check Mounted().
class CSmallFileSystem
{
public:
    CSmallFileSystem(std::string directory, std::uint64_t bytes);
    ~CSmallFileSystem();
    CSmallFileSystem(const CSmallFileSystem&) = delete;
    CSmallFileSystem& operator=(const CSmallFileSystem&) = delete;

    bool Mounted() const { return m_bMounted; }
    // Gives the file system a new size, keeping its files; false when that fails.
    bool Resize(std::uint64_t bytes);
    // Bytes still free; -1 when that cannot be had.
    std::int64_t FreeBytes() const;

private:
    std::string m_strDirectory;
    bool m_bMounted = false;
};

}  // namespace testsupport
