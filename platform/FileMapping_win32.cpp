#include "platform/FileMapping.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/ChannelText_win32.h"

// A 32-bit process cannot map a file far past its end in one view, and a view cannot reach past
// the size its mapping object was made with. The file is therefore mapped in chunks of
// kChunkBytes, each its own view, made as the file grows. A chunk whose view ends short of it
// (the file grew by less) gets a longer view when the file grows again; its shorter view stays
// mapped until Close, since a copy into it may still run. Views of chunks wholly behind the
// lines are unmapped by Release: their pages stay in the system's cache of the file.

namespace {

constexpr std::uint64_t kChunkBytes = 16u << 20;  // a multiple of the allocation granularity

struct View
{
    char* address = nullptr;
    std::uint64_t chunk = 0;
};

char* MapView(HANDLE file, std::uint64_t chunkStart, std::uint64_t end, std::string& failure)
{
    const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(end >> 32),
                                                static_cast<DWORD>(end), nullptr);
    if (mapping == nullptr)
    {
        failure = "cannot map it: " + ChannelErrorText(::GetLastError());
        return nullptr;
    }
    void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(chunkStart >> 32),
                                 static_cast<DWORD>(chunkStart), static_cast<SIZE_T>(end - chunkStart));
    const DWORD error = ::GetLastError();
    // The view keeps the mapping object alive.
    ::CloseHandle(mapping);
    if (view == nullptr)
        failure = "cannot map it: " + ChannelErrorText(error);
    return static_cast<char*>(view);
}

}  // namespace

struct CFileMapping::Impl
{
    HANDLE file = nullptr;
    std::uint64_t covered = 0;
    std::vector<std::atomic<char*>> chunks;  // the view of each chunk, or null
    std::vector<std::uint64_t> lengths;      // and how far into the chunk it reaches
    std::mutex retiredMutex;
    std::vector<View> retired;               // shorter views of chunks, kept until Close
    std::uint64_t released = 0;              // chunks below this one were unmapped
};

CFileMapping::CFileMapping() : m_pImpl(new Impl) {}

CFileMapping::~CFileMapping()
{
    Close();
}

std::uint64_t CFileMapping::PageSize()
{
    static const std::uint64_t size = [] {
        SYSTEM_INFO info = {};
        ::GetSystemInfo(&info);
        return static_cast<std::uint64_t>(info.dwPageSize);
    }();
    return size;
}

bool CFileMapping::Open(const CChannelFile& file, std::uint64_t reach, std::string& failure)
{
    Close();
    HANDLE handle = nullptr;
    // A handle of its own, so that the mapping does not depend on how long the caller keeps its.
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(file.NativeHandle()), ::GetCurrentProcess(),
                           &handle, 0, FALSE, DUPLICATE_SAME_ACCESS))
    {
        failure = "cannot map it: " + ChannelErrorText(::GetLastError());
        return false;
    }
    m_pImpl->file = handle;
    m_pImpl->covered = 0;
    m_pImpl->released = 0;
    const std::size_t count = static_cast<std::size_t>((reach + kChunkBytes - 1) / kChunkBytes);
    std::vector<std::atomic<char*>>(count).swap(m_pImpl->chunks);
    m_pImpl->lengths.assign(count, 0);
    return true;
}

bool CFileMapping::Cover(std::uint64_t size, std::string& failure)
{
    Impl& impl = *m_pImpl;
    if (size <= impl.covered)
        return true;
    if ((size + kChunkBytes - 1) / kChunkBytes > impl.chunks.size())
    {
        failure = "the mapping has no room for the record";
        return false;
    }
    for (std::uint64_t chunk = impl.covered / kChunkBytes; chunk * kChunkBytes < size; ++chunk)
    {
        const std::size_t index = static_cast<std::size_t>(chunk);
        const std::uint64_t start = chunk * kChunkBytes;
        const std::uint64_t end = std::min(start + kChunkBytes, size);
        if (impl.lengths[index] >= end - start)
            continue;
        char* view = MapView(impl.file, start, end, failure);
        if (view == nullptr)
            return false;
        if (char* shorter = impl.chunks[index].exchange(view, std::memory_order_acq_rel))
        {
            std::lock_guard<std::mutex> lock(impl.retiredMutex);
            impl.retired.push_back({shorter, chunk});
        }
        impl.lengths[index] = end - start;
    }
    impl.covered = size;
    return true;
}

// Windows refuses to cut a file short while a view of it is mapped, so no page goes away under
// a copy.
CFileMapping::Copy CFileMapping::CopyLine(std::uint64_t offset, const char* data, std::size_t size, std::uint64_t* length)
{
    Impl& impl = *m_pImpl;
    const std::uint64_t end = offset + size + 1;
    const char newline = '\n';
    std::size_t left = size + 1;
    std::size_t done = 0;
    while (left > 0)
    {
        const std::uint64_t chunk = offset / kChunkBytes;
        const std::uint64_t inChunk = offset - chunk * kChunkBytes;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes - inChunk));
        char* out = impl.chunks[static_cast<std::size_t>(chunk)].load(std::memory_order_acquire) + inChunk;
        const std::size_t fromData = done < size ? std::min(count, size - done) : 0;
        if (fromData > 0)
            std::memcpy(out, data + done, fromData);
        if (fromData < count)
            out[fromData] = newline;
        done += count;
        left -= count;
        offset += count;
    }
    __atomic_store_n(length, end, __ATOMIC_RELEASE);
    return Copy::Done;
}

bool CFileMapping::ReadBack(std::uint64_t offset, char* out, std::size_t size) const
{
    const Impl& impl = *m_pImpl;
    while (size > 0)
    {
        const std::uint64_t chunk = offset / kChunkBytes;
        const std::uint64_t inChunk = offset - chunk * kChunkBytes;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkBytes - inChunk));
        const char* in = chunk < impl.chunks.size()
                             ? impl.chunks[static_cast<std::size_t>(chunk)].load(std::memory_order_acquire)
                             : nullptr;
        if (in == nullptr)
            return false;
        std::memcpy(out, in + inChunk, count);
        out += count;
        size -= count;
        offset += count;
    }
    return true;
}

void CFileMapping::Release(std::uint64_t, std::uint64_t below)
{
    Impl& impl = *m_pImpl;
    const std::uint64_t end = below / kChunkBytes;
    std::lock_guard<std::mutex> lock(impl.retiredMutex);
    for (; impl.released < end; ++impl.released)
    {
        if (char* view = impl.chunks[static_cast<std::size_t>(impl.released)].exchange(nullptr, std::memory_order_acq_rel))
            ::UnmapViewOfFile(view);
    }
    for (auto it = impl.retired.begin(); it != impl.retired.end();)
    {
        if (it->chunk < end)
        {
            ::UnmapViewOfFile(it->address);
            it = impl.retired.erase(it);
        }
        else
            ++it;
    }
}

void CFileMapping::Prefault(std::uint64_t, std::uint64_t)
{
    // The pages fault in as they are first written.
}

void CFileMapping::Close()
{
    Impl& impl = *m_pImpl;
    for (std::atomic<char*>& chunk : impl.chunks)
        if (char* view = chunk.exchange(nullptr))
            ::UnmapViewOfFile(view);
    {
        std::lock_guard<std::mutex> lock(impl.retiredMutex);
        for (const View& view : impl.retired)
            ::UnmapViewOfFile(view.address);
        impl.retired.clear();
    }
    std::vector<std::atomic<char*>>().swap(impl.chunks);
    impl.lengths.clear();
    impl.covered = 0;
    if (impl.file != nullptr)
    {
        ::CloseHandle(impl.file);
        impl.file = nullptr;
    }
}

void* MapSmallFile(const CChannelFile& file, std::size_t size)
{
    const HANDLE mapping = ::CreateFileMappingW(reinterpret_cast<HANDLE>(file.NativeHandle()), nullptr, PAGE_READWRITE, 0,
                                                static_cast<DWORD>(size), nullptr);
    if (mapping == nullptr)
        return nullptr;
    void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    ::SetLastError(error);
    return view;
}

void UnmapSmallFile(void* address, std::size_t)
{
    if (address != nullptr)
        ::UnmapViewOfFile(address);
}
