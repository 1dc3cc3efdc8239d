#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A file opened for reading that never hinders its writer: other processes may go on
// writing, renaming and deleting it while it is open (on Windows it is opened sharing read,
// write and delete; without the last, the product could neither rename nor delete it).
class CReadOnlyFile
{
public:
    CReadOnlyFile() = default;
    ~CReadOnlyFile();
    CReadOnlyFile(const CReadOnlyFile&) = delete;
    CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;

    // Opens a module path for reading (closing any file open before); false when it cannot be
    // opened or its last component is not a regular file of its own: a link there is refused,
    // not followed, whatever it points to. Never waits: a FIFO is refused, not read.
    bool Open(const std::string& path);
    // Closes the file; nothing when none is open.
    void Close();
    bool IsOpen() const { return m_hFile != kNoFile; }

    // Reads up to `size` bytes at the current offset; returns the count, 0 at the end, -1 on error.
    std::ptrdiff_t Read(char* buffer, std::size_t size);
    // Reads up to `size` bytes at `offset` without moving the current offset; -1 on error.
    std::ptrdiff_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size);
    // Moves the current offset; false on failure.
    bool Seek(std::uint64_t offset);

    // Facts of the open file, from one status query; false on failure.
    struct Status
    {
        std::uint64_t size = 0;
        std::int64_t lastWriteUtc = 0;  // seconds since 1970-01-01 UTC
        std::string identity;           // stable for the life of the file ("device:inode"; on
                                        // Windows "volume serial:file index")
    };
    bool GetStatus(Status& status) const;

private:
    // The system's handle of the open file: a descriptor on POSIX, a HANDLE on Windows; -1 is
    // neither.
    static constexpr std::intptr_t kNoFile = -1;
    std::intptr_t m_hFile = kNoFile;
};
