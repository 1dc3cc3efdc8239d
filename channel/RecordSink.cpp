#include "channel/RecordSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const char* const MAPPED_VARIABLE = "TAVRIX_MAPPED";
const char* const COUNTED_VARIABLE = "TAVRIX_COUNTED";
const char* const LENGTH_SUFFIX = ".length";
const char* const COUNT_SUFFIX = ".count";
constexpr std::size_t COUNT_BYTES = 2 * sizeof(std::uint64_t);
// Address space only: pages are backed by the file as lines reach them.
constexpr std::uint64_t WINDOW_BYTES = std::uint64_t(1) << 38;
// The file grows by this much at a time, so that growing costs nothing per line.
constexpr std::uint64_t GROW_BYTES = 16u << 20;
// Pages behind the last line are given back to the page cache in steps of this size, so that
// the process keeps only about this much of the file mapped (the pages stay dirty in the cache).
constexpr std::uint64_t RELEASE_BYTES = 1u << 20;
constexpr std::uint64_t LENGTH_BYTES = sizeof(std::uint64_t);
// Pages ahead of the lines are made present this much at a time, in one call, instead of one
// fault per page on the first write to each.
constexpr std::uint64_t POPULATE_BYTES = 256u << 10;

std::uint64_t PageSize()
{
    static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the environment variable lists `name` among its names separated by ",".
bool VariableLists(const char* variable, const std::string& name)
{
    const char* names = std::getenv(variable);
    if (names == nullptr || name.empty())
        return false;
    const std::string list = names;
    std::size_t begin = 0;
    while (begin <= list.size())
    {
        std::size_t end = list.find(',', begin);
        if (end == std::string::npos)
            end = list.size();
        if (list.compare(begin, end - begin, name) == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

std::uint64_t FileSize(int fd)
{
    struct stat info{};
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The end of the lines of a file whose tail may be NUL bytes sized ahead: just after the last
// line feed before that tail; the file's size when it does not end in NUL.
std::uint64_t EndBeforeNulTail(int fd, std::uint64_t size)
{
    std::vector<char> block(64 * 1024);
    std::uint64_t unread = size;
    bool inTail = true;
    bool sawNul = false;
    while (unread > 0)
    {
        const std::uint64_t from = unread > block.size() ? unread - block.size() : 0;
        const std::size_t count = static_cast<std::size_t>(unread - from);
        if (::pread(fd, block.data(), count, static_cast<off_t>(from)) != static_cast<ssize_t>(count))
            return size;
        for (std::size_t i = count; i > 0; --i)
        {
            const char byte = block[i - 1];
            if (inTail)
            {
                if (byte == '\0')
                {
                    sawNul = true;
                    continue;
                }
                if (!sawNul)
                    return size;
                inTail = false;
            }
            if (byte == '\n')
                return from + i;
        }
        unread = from;
    }
    return sawNul ? 0 : size;
}

// The length "<path>.length" holds, or false when there is no such file of the right size.
bool ReadSavedLength(const std::string& lengthPath, std::uint64_t& length)
{
    const int fd = ::open(lengthPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::uint64_t saved = 0;
    const bool ok = FileSize(fd) == LENGTH_BYTES && ::pread(fd, &saved, sizeof saved, 0) == static_cast<ssize_t>(sizeof saved);
    ::close(fd);
    if (ok)
        length = saved;
    return ok;
}

// A file left mapped by a process that ended without closing it is cut back to its lines.
// False when it cannot be cut.
bool RepairAfterMapping(int fd, const std::string& path)
{
    const std::string lengthPath = path + LENGTH_SUFFIX;
    struct stat info{};
    if (::stat(lengthPath.c_str(), &info) != 0)
        return true;
    const std::uint64_t size = FileSize(fd);
    std::uint64_t end = 0;
    if (ReadSavedLength(lengthPath, end))
        end = std::min(end, size);
    else
        end = EndBeforeNulTail(fd, size);
    if (end != size && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        return false;
    ::unlink(lengthPath.c_str());
    return true;
}

// Makes the file `size` bytes long, its new part allocated where the file system can do so.
bool Allocate(int fd, std::uint64_t from, std::uint64_t size)
{
    int rc;
    do
        rc = ::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from));
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

CRecordSink::CRecordSink(std::string path) : CRecordSink(path, ModeFromEnvironment(path)) {}

CRecordSink::CRecordSink(std::string path, Mode mode) : m_strPath(std::move(path)), m_mode(mode) {}

CRecordSink::~CRecordSink()
{
    CloseMapped();
    if (std::uint64_t* counts = m_pCounts.exchange(nullptr))
        ::munmap(counts, COUNT_BYTES);
    const int fd = m_nFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

CRecordSink::Mode CRecordSink::ModeFromEnvironment(const std::string& path)
{
    const std::string name = BaseName(path);
    if (VariableLists(MAPPED_VARIABLE, name))
        return Mode::Mapped;
    if (VariableLists(COUNTED_VARIABLE, name))
        return Mode::Counted;
    return Mode::Write;
}

bool CRecordSink::AppendLine(const char* data, std::size_t length)
{
    if (data == nullptr)
        return false;
    switch (m_mode)
    {
    case Mode::Mapped:
        return AppendMapped(data, length);
    case Mode::Counted:
        return AppendCounted(length);
    case Mode::Write:
        break;
    }
    return AppendWritten(data, length);
}

// --- Write ------------------------------------------------------------------------------

int CRecordSink::Descriptor()
{
    int fd = m_nFd.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    std::lock_guard<std::mutex> lock(m_openMutex);
    fd = m_nFd.load(std::memory_order_acquire);
    if (fd < 0)
    {
        fd = ::open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Appending after the NUL tail of a file that was mapped would bury the lines behind it.
        if (fd >= 0 && !RepairAfterMapping(fd, m_strPath))
        {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0)
            m_nFd.store(fd, std::memory_order_release);
    }
    return fd;
}

bool CRecordSink::AppendWritten(const char* data, std::size_t length)
{
    const int fd = Descriptor();
    if (fd < 0)
        return false;
    char newline = '\n';
    struct iovec parts[2] = {{const_cast<char*>(data), length}, {&newline, 1}};
    ssize_t written;
    do
        written = ::writev(fd, parts, 2);
    while (written < 0 && errno == EINTR);
    // A short write cannot be finished without the risk of another thread's line landing
    // in the middle of this one, so it counts as a failure.
    return written >= 0 && static_cast<std::size_t>(written) == length + 1;
}

// --- Mapped -----------------------------------------------------------------------------

bool CRecordSink::OpenMapped()
{
    const int fd = ::open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string lengthPath = m_strPath + LENGTH_SUFFIX;
    int lengthFd = -1;
    void* window = MAP_FAILED;
    void* lengthMap = MAP_FAILED;
    const auto fail = [&] {
        if (window != MAP_FAILED)
            ::munmap(window, WINDOW_BYTES);
        if (lengthMap != MAP_FAILED)
            ::munmap(lengthMap, LENGTH_BYTES);
        if (lengthFd >= 0)
            ::close(lengthFd);
        ::close(fd);
        return false;
    };
    if (!RepairAfterMapping(fd, m_strPath))
        return fail();
    const std::uint64_t end = FileSize(fd);
    lengthFd = ::open(lengthPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (lengthFd < 0 || ::ftruncate(lengthFd, static_cast<off_t>(LENGTH_BYTES)) != 0)
        return fail();
    lengthMap = ::mmap(nullptr, LENGTH_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, lengthFd, 0);
    window = ::mmap(nullptr, WINDOW_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (lengthMap == MAP_FAILED || window == MAP_FAILED)
        return fail();
    m_pLength = static_cast<std::uint64_t*>(lengthMap);
    __atomic_store_n(m_pLength, end, __ATOMIC_RELEASE);
    m_pWindow = static_cast<char*>(window);
    m_nLengthFd = lengthFd;
    m_nAllocated.store(end, std::memory_order_relaxed);
    m_nReserved.store(end, std::memory_order_relaxed);
    m_nCommitted.store(end, std::memory_order_relaxed);
    m_nReleased.store(end & ~(PageSize() - 1), std::memory_order_relaxed);
    m_nPopulated.store(end & ~(PageSize() - 1), std::memory_order_relaxed);
    m_nFd.store(fd, std::memory_order_release);
    m_bMapped.store(true, std::memory_order_release);
    return true;
}

bool CRecordSink::Reserve(std::uint64_t bytes, std::uint64_t& start)
{
    for (;;)
    {
        std::uint64_t current = m_nReserved.load(std::memory_order_relaxed);
        const std::uint64_t end = current + bytes;
        if (end > WINDOW_BYTES || end < current)
            return false;
        if (end > m_nAllocated.load(std::memory_order_acquire))
        {
            // Lines are reserved only inside the file's size, so a failure to grow it leaves no
            // gap between lines.
            std::lock_guard<std::mutex> lock(m_growMutex);
            const std::uint64_t allocated = m_nAllocated.load(std::memory_order_relaxed);
            if (end > allocated)
            {
                const std::uint64_t size = std::min(WINDOW_BYTES, (end + GROW_BYTES - 1) / GROW_BYTES * GROW_BYTES);
                if (!Allocate(m_nFd.load(std::memory_order_relaxed), allocated, size))
                    return false;
                m_nAllocated.store(size, std::memory_order_release);
            }
            continue;
        }
        if (m_nReserved.compare_exchange_weak(current, end, std::memory_order_acq_rel))
        {
            start = current;
            return true;
        }
    }
}

void CRecordSink::Publish(std::uint64_t start, std::uint64_t end)
{
    // Lines count toward the length in the order they were reserved, so the length never
    // covers a line whose copy is still going on.
    for (unsigned spins = 0; m_nCommitted.load(std::memory_order_acquire) != start; ++spins)
    {
        if (spins < 128)
            SpinPause();
        else
            std::this_thread::yield();
    }
    m_nCommitted.store(end, std::memory_order_release);
    __atomic_store_n(m_pLength, end, __ATOMIC_RELEASE);

    std::uint64_t released = m_nReleased.load(std::memory_order_relaxed);
    const std::uint64_t upTo = end & ~(PageSize() - 1);
    if (upTo >= released + RELEASE_BYTES &&
        m_nReleased.compare_exchange_strong(released, upTo, std::memory_order_relaxed))
        ::madvise(m_pWindow + released, static_cast<std::size_t>(upTo - released), MADV_DONTNEED);
}

void CRecordSink::Populate(std::uint64_t end)
{
#ifdef MADV_POPULATE_WRITE
    std::uint64_t populated = m_nPopulated.load(std::memory_order_relaxed);
    if (end <= populated)
        return;
    const std::uint64_t page = PageSize();
    const std::uint64_t from = std::max(populated, (end - 1) & ~(page - 1));
    const std::uint64_t to = std::min(m_nAllocated.load(std::memory_order_acquire),
                                      (from + POPULATE_BYTES + page - 1) & ~(page - 1));
    // One thread populates each stretch; the others fault their pages in as usual meanwhile.
    if (to > from && m_nPopulated.compare_exchange_strong(populated, to, std::memory_order_relaxed))
        ::madvise(m_pWindow + from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
#else
    (void)end;
#endif
}

bool CRecordSink::AppendMapped(const char* data, std::size_t length)
{
    if (!m_bMapped.load(std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> lock(m_openMutex);
        if (!m_bMapped.load(std::memory_order_relaxed) && !OpenMapped())
            return false;
    }
    std::uint64_t start = 0;
    const std::uint64_t bytes = static_cast<std::uint64_t>(length) + 1;
    if (!Reserve(bytes, start))
        return false;
    Populate(start + bytes);
    char* out = m_pWindow + start;
    std::memcpy(out, data, length);
    out[length] = '\n';
    Publish(start, start + bytes);
    return true;
}

void CRecordSink::CloseMapped()
{
    if (!m_bMapped.exchange(false))
        return;
    const std::uint64_t end = m_nCommitted.load(std::memory_order_acquire);
    ::munmap(m_pWindow, WINDOW_BYTES);
    m_pWindow = nullptr;
    const int fd = m_nFd.load();
    // Cut first, then drop the length: a crash between the two leaves a length that matches.
    if (::ftruncate(fd, static_cast<off_t>(end)) == 0)
        ::unlink((m_strPath + LENGTH_SUFFIX).c_str());
    ::munmap(m_pLength, LENGTH_BYTES);
    m_pLength = nullptr;
    ::close(m_nLengthFd);
    m_nLengthFd = -1;
}

// --- Counted ----------------------------------------------------------------------------

bool CRecordSink::OpenCounted()
{
    const std::string countPath = m_strPath + COUNT_SUFFIX;
    const int fd = ::open(countPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    void* counts = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(COUNT_BYTES)) == 0)
        counts = ::mmap(nullptr, COUNT_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (counts == MAP_FAILED)
        return false;
    m_pCounts.store(static_cast<std::uint64_t*>(counts), std::memory_order_release);
    return true;
}

bool CRecordSink::AppendCounted(std::size_t length)
{
    std::uint64_t* counts = m_pCounts.load(std::memory_order_acquire);
    if (counts == nullptr)
    {
        std::lock_guard<std::mutex> lock(m_openMutex);
        counts = m_pCounts.load(std::memory_order_relaxed);
        if (counts == nullptr && !OpenCounted())
            return false;
        counts = m_pCounts.load(std::memory_order_relaxed);
    }
    // Bytes first: a reader that sees the last line counted sees all the bytes too.
    __atomic_fetch_add(&counts[1], static_cast<std::uint64_t>(length), __ATOMIC_RELAXED);
    __atomic_fetch_add(&counts[0], std::uint64_t(1), __ATOMIC_RELEASE);
    return true;
}
