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
    // Copies `size` bytes of `data` and a line feed to `offset`. Any number of threads at once,
    // each into bytes of its own.
    void CopyLine(std::uint64_t offset, const char* data, std::size_t size);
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
