#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ChannelFile.h"

// A shared read/write mapping of a file from offset 0 on, into which many threads copy lines at
// once. Its pages are the system's cache of the file: what is copied in is in the file as far as
// every reader is concerned, and survives a crash of the process. Only bytes below a size that
// Cover accepted may be copied; the file must already be that long, with its room on disk.
class CFileMapping
{
public:
    CFileMapping();
    ~CFileMapping();
    CFileMapping(const CFileMapping&) = delete;
    CFileMapping& operator=(const CFileMapping&) = delete;

    // Maps `file` (open for reading and writing) for up to `reach` bytes. False with the reason
    // in `failure`.
    bool Open(const CChannelFile& file, std::uint64_t reach, std::string& failure);
    // Lets bytes below `size` be copied (the file has grown to `size`). One thread at a time;
    // false with the reason when the mapping cannot cover them.
    bool Cover(std::uint64_t size, std::string& failure);
    enum class Copy
    {
        Done,
        LineGone,    // a page under the line is gone: the line may be copied in part
        LengthGone,  // the line is copied whole, but the page of `*length` is gone
    };
    // Copies `size` bytes of `data` and a line feed to `offset`, then stores where the line ends
    // in `*length` (a mapped counter readers follow). Any number of threads at once, each into
    // bytes of its own. A page is gone when someone else cut its file short while it was
    // mapped; the mapping (or the counter's) must then not be used any more.
    Copy CopyLine(std::uint64_t offset, const char* data, std::size_t size, std::uint64_t* length);
    // Copies `size` mapped bytes from `offset` out into `out`: also bytes of the last page past
    // the file's end, which a cut left in the cache but no longer in the file. False when a page
    // is gone.
    bool ReadBack(std::uint64_t offset, char* out, std::size_t size) const;
    // No copy below `below` comes any more: the pages from `from` up to it may leave the
    // process (they stay in the file). One thread at a time.
    void Release(std::uint64_t from, std::uint64_t below);
    // The pages from `from` up to `to` are about to be written: make them present in one go.
    void Prefault(std::uint64_t from, std::uint64_t to);
    // Unmaps everything; no copy may run.
    void Close();

    // The granularity of Release and Prefault.
    static std::uint64_t PageSize();

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};

// Maps the first `size` bytes of `file` (at least that long, room allocated) shared read/write,
// for a few counters that readers of the file see as they change. Null on failure, with the
// reason for LastFileErrorText(). The mapping outlives the file's handle.
void* MapSmallFile(const CChannelFile& file, std::size_t size);
void UnmapSmallFile(void* address, std::size_t size);
