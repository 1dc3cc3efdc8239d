#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file of the reference channel. It is opened so that other processes may read, rename and
// delete it while it is open (tools and tests read records.log as it grows), without following
// the process into programs it starts, and without waiting on a FIFO put in its place. Reads and
// writes name their offset; Append always lands at the end of the file, also when another
// process emptied it meanwhile. A failed operation leaves its reason for LastFileErrorText().
class CChannelFile
{
public:
    enum class Access
    {
        Read,       // an existing file, for reading
        ReadWrite,  // read and write, created when missing
        Append,     // as ReadWrite, and Append writes at the end
        Replace,    // write only, created when missing, emptied when present
    };
    enum class OpenResult
    {
        Opened,
        Missing,  // no such file (Read only), or its folder is missing
        Failed,
    };

    CChannelFile() = default;
    ~CChannelFile() { Close(); }
    CChannelFile(const CChannelFile&) = delete;
    CChannelFile& operator=(const CChannelFile&) = delete;
    CChannelFile(CChannelFile&& other) noexcept : m_nHandle(other.m_nHandle) { other.m_nHandle = kClosed; }
    CChannelFile& operator=(CChannelFile&& other) noexcept;

    // Opens `path` (closing any file open before).
    OpenResult Open(const std::string& path, Access access);
    // Closes the file; false when the system reports a failure (the file is closed anyway).
    bool Close();
    bool IsOpen() const { return m_nHandle != kClosed; }

    // Whether the open file is a regular file (not a FIFO, device or folder).
    bool IsRegular() const;
    // The file's size; false when it cannot be had.
    bool Size(std::uint64_t& size) const;
    // Reads up to `size` bytes at `offset`: the count, 0 at the end, -1 on error.
    std::ptrdiff_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const;
    // Writes `size` bytes at `offset`: the count written, -1 on error.
    std::ptrdiff_t WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    // Writes `data` and then `tail` at the end of the file in one call (one line with its line
    // feed): the count written (which may be short of both), -1 on error. `endAfter` is then
    // where the file ended after the write, or -1 when that is unknown.
    std::ptrdiff_t Append(const char* data, std::size_t size, const char* tail, std::size_t tailSize,
                          std::int64_t& endAfter);
    // Sets the file's size: longer reads as zeros, shorter cuts it. False on failure.
    bool Truncate(std::uint64_t size);
    // Forces the file's data to disk; false on failure.
    bool FlushToDisk();
    // Makes the file at least `size` bytes long with room on disk for its part from `from` on,
    // so that a mapped page of it can never lack room. 0, or the error for ErrorNumberText.
    int Allocate(std::uint64_t from, std::uint64_t size);

    // Whether `path` still names this open file: Same, or Other when it names another file or
    // nothing (the file was renamed or deleted, or replaced by a new one); Unknown when the
    // system cannot tell.
    enum class Identity { Same, Other, Unknown };
    Identity IdentityAt(const std::string& path) const;

    // The system's handle (a descriptor on POSIX), for the file mapping.
    std::intptr_t NativeHandle() const { return m_nHandle; }

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t m_nHandle = kClosed;
};

// The reason of the last failed file or socket operation on this thread, one line.
std::string LastFileErrorText();
// The text of an error returned as a number (CChannelFile::Allocate).
std::string ErrorNumberText(int error);

// Whether something exists at `path`.
bool ChannelPathExists(const std::string& path);
// Removes a file; false (the reason for LastFileErrorText) when it cannot be removed.
bool RemoveChannelFile(const std::string& path);
// Renames `from` over `to`, replacing it in one step; false on failure.
bool ReplaceChannelFile(const std::string& from, const std::string& to);
// The names in `directory` that begin with `prefix` (no "." or ".."), in no particular order.
// False when the directory cannot be read.
bool ListChannelDirectory(const std::string& directory, const std::string& prefix, std::vector<std::string>& names);
// Creates a folder unless one is there. False, with the reason in `error`, when it cannot be
// made or `path` names something else.
bool MakeChannelDirectory(const std::string& path, std::string& error);
