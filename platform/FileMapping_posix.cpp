/*
 * Writes lines into a file through one shared mmap window. Open sets the window and its length,
 * CopyLine, Release and Prefault reach into it by file offset, and Close unmaps it. Nothing here
 * locks, so Open and Close must not overlap the other calls.
 */
#include "platform/FileMapping.h"

#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

// The whole reach is mapped at once (address space only: pages are backed by the file as
// lines reach them), so a copy is a plain memcpy and covering more of the file costs nothing.
struct CFileMapping::Impl
{
    char* window = nullptr;
    std::uint64_t reach = 0;
};

CFileMapping::CFileMapping() : m_pImpl(new Impl) {}

CFileMapping::~CFileMapping()
{
    Close();
}

std::uint64_t CFileMapping::PageSize()
{
    static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

bool CFileMapping::Open(const CChannelFile& file, std::uint64_t reach, std::string& failure)
{
    Close();
    void* window = ::mmap(nullptr, static_cast<std::size_t>(reach), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                          static_cast<int>(file.NativeHandle()), 0);
    if (window == MAP_FAILED)
    {
        failure = "cannot map it: " + LastFileErrorText();
        return false;
    }
    m_pImpl->window = static_cast<char*>(window);
    m_pImpl->reach = reach;
    return true;
}

bool CFileMapping::Cover(std::uint64_t, std::string&)
{
    return true;
}

// Fills size + 1 bytes: 5 bytes at offset 100 take 100 to 104 and the line feed takes 105, so the
// next line can start at 106.
void CFileMapping::CopyLine(std::uint64_t offset, const char* data, std::size_t size)
{
    char* out = m_pImpl->window + offset;
    std::memcpy(out, data, size);
    out[size] = '\n';
}

void CFileMapping::Release(std::uint64_t from, std::uint64_t below)
{
    ::madvise(m_pImpl->window + from, static_cast<std::size_t>(below - from), MADV_DONTNEED);
}

void CFileMapping::Prefault(std::uint64_t from, std::uint64_t to)
{
#ifdef MADV_POPULATE_WRITE
    ::madvise(m_pImpl->window + from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
#else
    (void)from;
    (void)to;
#endif
}

void CFileMapping::Close()
{
    if (m_pImpl->window == nullptr)
        return;
    ::munmap(m_pImpl->window, static_cast<std::size_t>(m_pImpl->reach));
    // Null marks the window as gone, so the destructor after an explicit Close does not unmap the
    // same address twice.
    m_pImpl->window = nullptr;
}

void* MapSmallFile(const CChannelFile& file, std::size_t size)
{
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(file.NativeHandle()), 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    return address == MAP_FAILED ? nullptr : address;
}

void UnmapSmallFile(void* address, std::size_t size)
{
    if (address != nullptr)
        ::munmap(address, size);
}
