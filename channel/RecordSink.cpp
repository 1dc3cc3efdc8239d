#include "channel/RecordSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

const char* const kMappedVariable = "TAVRIX_MAPPED";
const char* const kCountedVariable = "TAVRIX_COUNTED";
const char* const kLengthSuffix = ".length";
const char* const kCountSuffix = ".count";
constexpr std::size_t kCountBytes = 2 * sizeof(std::uint64_t);
// Address space only: pages are backed by the file as lines reach them.
constexpr std::uint64_t kWindowBytes = std::uint64_t(1) << 38;
// The file grows by this much at a time, so that growing costs nothing per line.
constexpr std::uint64_t kGrowBytes = 16u << 20;
// Pages behind the last line are given back to the page cache in steps of this size, so that
// the process keeps only about this much of the file mapped (the pages stay dirty in the cache).
constexpr std::uint64_t kReleaseBytes = 1u << 20;
constexpr std::uint64_t kLengthBytes = sizeof(std::uint64_t);
// Pages ahead of the lines are made present this much at a time, in one call, instead of one
// fault per page on the first write to each.
constexpr std::uint64_t kPopulateBytes = 256u << 10;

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

std::string ErrorText(int error)
{
    return std::generic_category().message(error);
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
    const bool ok = FileSize(fd) == kLengthBytes && ::pread(fd, &saved, sizeof saved, 0) == static_cast<ssize_t>(sizeof saved);
    ::close(fd);
    if (ok)
        length = saved;
    return ok;
}

// A file left mapped by a process that ended without closing it is cut back to its lines.
// False when it cannot be cut.
bool RepairAfterMapping(int fd, const std::string& path)
{
    const std::string lengthPath = path + kLengthSuffix;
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

// The end of the whole lines of a file of `size` bytes: its size when it is empty or ends in a
// line feed, else just after its last line feed (0 when it has none). False when it cannot be
// read.
bool EndOfWholeLines(int fd, std::uint64_t size, std::uint64_t& end)
{
    std::vector<char> block(64 * 1024);
    std::uint64_t unread = size;
    while (unread > 0)
    {
        const std::uint64_t from = unread > block.size() ? unread - block.size() : 0;
        const std::size_t count = static_cast<std::size_t>(unread - from);
        if (::pread(fd, block.data(), count, static_cast<off_t>(from)) != static_cast<ssize_t>(count))
            return false;
        if (const void* newline = ::memrchr(block.data(), '\n', count))
        {
            end = from + static_cast<std::uint64_t>(static_cast<const char*>(newline) - block.data()) + 1;
            return true;
        }
        unread = from;
    }
    end = 0;
    return true;
}

// Makes the file at least `size` bytes long, its part from `from` on given its room on disk
// (written with zeros where the file system cannot allocate), so that a page of a mapping of
// it can never lack room: on a full file system, a page without room ends the process. Returns
// 0 or the error number.
int Allocate(int fd, std::uint64_t from, std::uint64_t size)
{
    int rc;
    do
        rc = ::posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(size - from));
    while (rc == EINTR);
    return rc;
}

inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

CRecordSink::CRecordSink(std::string path, Reporter reporter)
    : CRecordSink(path, ModeFromEnvironment(path), std::move(reporter))
{
}

CRecordSink::CRecordSink(std::string path, Mode mode, Reporter reporter)
    : m_strPath(std::move(path)), m_eMode(mode), m_fnReporter(std::move(reporter))
{
}

CRecordSink::~CRecordSink()
{
    CloseMapped();
    if (std::uint64_t* counts = m_pCounts.exchange(nullptr))
        ::munmap(counts, kCountBytes);
    const int fd = m_nFd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

CRecordSink::Mode CRecordSink::ModeFromEnvironment(const std::string& path)
{
    const std::string name = BaseName(path);
    if (VariableLists(kMappedVariable, name))
        return Mode::Mapped;
    if (VariableLists(kCountedVariable, name))
        return Mode::Counted;
    return Mode::Write;
}

bool CRecordSink::AppendLine(const char* data, std::size_t length)
{
    if (data == nullptr)
        return false;
    switch (m_eMode)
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

// --- Refusals ---------------------------------------------------------------------------

void CRecordSink::Report(const std::string& message) const
{
    if (m_fnReporter)
        m_fnReporter(message);
}

void CRecordSink::NoteRefused(const std::string& failure)
{
    std::lock_guard<std::mutex> lock(m_mtxRefusal);
    ++m_nRefused;
    if (m_bRefusing.exchange(true, std::memory_order_relaxed))
        return;
    Report("cannot write to " + m_strPath + " (" + failure + "); records are refused until it can be written again");
}

void CRecordSink::EndRefusals()
{
    std::lock_guard<std::mutex> lock(m_mtxRefusal);
    if (!m_bRefusing.exchange(false, std::memory_order_relaxed))
        return;
    Report(m_strPath + " written again after " + std::to_string(m_nRefused) + " refused records");
    m_nRefused = 0;
}

// A line after part of another would glue the two into one: the part was never accepted, so
// it goes.
bool CRecordSink::CutPartialLine(int fd, std::string& failure)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0)
    {
        failure = "cannot read its size: " + ErrorText(errno);
        return false;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    std::uint64_t end = size;
    if (!EndOfWholeLines(fd, size, end))
    {
        failure = "cannot read its end: " + ErrorText(errno);
        return false;
    }
    if (end == size)
        return true;
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0)
    {
        failure = "cannot cut off the unfinished record at its end: " + ErrorText(errno);
        return false;
    }
    Report(m_strPath + " ended in " + std::to_string(size - end) +
           " bytes of a record whose writing was never finished; they were cut off");
    return true;
}

// --- Write ------------------------------------------------------------------------------

// Called with m_mtxWrite held.
int CRecordSink::Descriptor(std::string& failure)
{
    int fd = m_nFd.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    fd = ::open(m_strPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        failure = "cannot open it: " + ErrorText(errno);
        return -1;
    }
    // Appending after the NUL tail of a file that was mapped would bury the lines behind it.
    if (!RepairAfterMapping(fd, m_strPath))
        failure = "cannot cut off the unused end of its mapping: " + ErrorText(errno);
    if (!failure.empty() || !CutPartialLine(fd, failure))
    {
        ::close(fd);
        return -1;
    }
    m_nFd.store(fd, std::memory_order_release);
    return fd;
}

// Called with m_mtxWrite held, so that no other line lands between the parts of this one
// and the part of a line that the file system took only in part can be cut off again.
bool CRecordSink::WriteWhole(int fd, const char* data, std::size_t length, std::string& failure)
{
    char newline = '\n';
    const std::size_t total = length + 1;
    std::size_t done = 0;
    while (done < total)
    {
        struct iovec parts[2];
        int count = 0;
        if (done < length)
            parts[count++] = {const_cast<char*>(data) + done, length - done};
        parts[count++] = {&newline, 1};
        const ssize_t written = ::writev(fd, parts, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
        {
            failure = written < 0 ? ErrorText(errno) : std::string("no byte was written");
            break;
        }
        if (done == 0 && static_cast<std::size_t>(written) < total)
        {
            // The file system took part of the line; the next try tells why, or finishes it.
            const off_t after = ::lseek(fd, 0, SEEK_CUR);
            m_nCutPending = after >= written ? static_cast<std::int64_t>(after - written)
                                             : static_cast<std::int64_t>(FileSize(fd)) - written;
        }
        done += static_cast<std::size_t>(written);
    }
    if (done == total)
    {
        m_nCutPending = -1;
        return true;
    }
    std::string cutFailure;
    if (done > 0 && !CutBack(fd, cutFailure))
        failure += "; " + cutFailure;
    return false;
}

// Cuts the file back to m_nCutPending, where a line begins that was written only in part.
bool CRecordSink::CutBack(int fd, std::string& failure)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0)
    {
        failure = "cannot read its size to cut off a partial record: " + ErrorText(errno);
        return false;
    }
    // Never longer: the file may have been emptied in the meantime.
    if (info.st_size > m_nCutPending && ::ftruncate(fd, static_cast<off_t>(m_nCutPending)) != 0)
    {
        failure = "cannot cut off a partial record: " + ErrorText(errno);
        return false;
    }
    m_nCutPending = -1;
    return true;
}

bool CRecordSink::AppendWritten(const char* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    std::string failure;
    const int fd = Descriptor(failure);
    // A partial line that could not be cut off yet must go before anything follows it.
    if (fd >= 0 && (m_nCutPending < 0 || CutBack(fd, failure)) && WriteWhole(fd, data, length, failure))
    {
        NoteAccepted();
        return true;
    }
    NoteRefused(failure);
    return false;
}

// --- Mapped -----------------------------------------------------------------------------

bool CRecordSink::OpenMapped(std::string& failure)
{
    const int fd = ::open(m_strPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        failure = "cannot open it: " + ErrorText(errno);
        return false;
    }
    const std::string lengthPath = m_strPath + kLengthSuffix;
    int lengthFd = -1;
    void* window = MAP_FAILED;
    void* lengthMap = MAP_FAILED;
    const auto fail = [&](std::string why) {
        failure = std::move(why);
        if (window != MAP_FAILED)
            ::munmap(window, kWindowBytes);
        if (lengthMap != MAP_FAILED)
            ::munmap(lengthMap, kLengthBytes);
        if (lengthFd >= 0)
            ::close(lengthFd);
        ::close(fd);
        return false;
    };
    if (!RepairAfterMapping(fd, m_strPath))
        return fail("cannot cut off the unused end of its mapping: " + ErrorText(errno));
    std::string cutFailure;
    if (!CutPartialLine(fd, cutFailure))
        return fail(cutFailure);
    const std::uint64_t end = FileSize(fd);
    lengthFd = ::open(lengthPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (lengthFd < 0)
        return fail("cannot open " + lengthPath + ": " + ErrorText(errno));
    // The length's page must have its room before it is mapped.
    if (const int error = Allocate(lengthFd, 0, kLengthBytes))
        return fail("cannot make room for " + lengthPath + ": " + ErrorText(error));
    lengthMap = ::mmap(nullptr, kLengthBytes, PROT_READ | PROT_WRITE, MAP_SHARED, lengthFd, 0);
    if (lengthMap == MAP_FAILED)
        return fail("cannot map " + lengthPath + ": " + ErrorText(errno));
    window = ::mmap(nullptr, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (window == MAP_FAILED)
        return fail("cannot map it: " + ErrorText(errno));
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

bool CRecordSink::Reserve(std::uint64_t bytes, std::uint64_t& start, std::string& failure)
{
    for (;;)
    {
        std::uint64_t current = m_nReserved.load(std::memory_order_relaxed);
        const std::uint64_t end = current + bytes;
        if (end > kWindowBytes || end < current)
        {
            failure = "the mapping has no room for the record";
            return false;
        }
        if (end > m_nAllocated.load(std::memory_order_acquire))
        {
            // Lines are reserved only inside the file's size, so a failure to grow it leaves no
            // gap between lines.
            std::lock_guard<std::mutex> lock(m_mtxGrow);
            const std::uint64_t allocated = m_nAllocated.load(std::memory_order_relaxed);
            if (end > allocated)
            {
                const int fd = m_nFd.load(std::memory_order_relaxed);
                const std::uint64_t page = PageSize();
                // A whole step, unless one failed lately; then the next page, then just the
                // line, so that a nearly full disk still takes what fits.
                const std::uint64_t sizes[3] = {
                    allocated >= m_nStepRetryAt ? std::min(kWindowBytes, (end + kGrowBytes - 1) / kGrowBytes * kGrowBytes) : 0,
                    std::min(kWindowBytes, (end + page - 1) / page * page), end};
                int error = 0;
                std::uint64_t size = 0;
                for (std::size_t i = 0; i < 3 && size == 0; ++i)
                {
                    if (sizes[i] < end || (i > 0 && sizes[i] == sizes[i - 1]))
                        continue;
                    error = Allocate(fd, allocated, sizes[i]);
                    if (error == 0)
                        size = sizes[i];
                    else if (i == 0)
                        m_nStepRetryAt = allocated + kGrowBytes;
                }
                if (size == 0)
                {
                    failure = "cannot make room for the record: " + ErrorText(error);
                    return false;
                }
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
    // The length first: the next line's writer waits for m_nCommitted, so it cannot store its
    // length before this one; the other way round a late store here could move it back.
    __atomic_store_n(m_pLength, end, __ATOMIC_RELEASE);
    m_nCommitted.store(end, std::memory_order_release);

    std::uint64_t released = m_nReleased.load(std::memory_order_relaxed);
    const std::uint64_t upTo = end & ~(PageSize() - 1);
    if (upTo >= released + kReleaseBytes &&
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
                                      (from + kPopulateBytes + page - 1) & ~(page - 1));
    // One thread populates each stretch; the others fault their pages in as usual meanwhile.
    if (to > from && m_nPopulated.compare_exchange_strong(populated, to, std::memory_order_relaxed))
        ::madvise(m_pWindow + from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
#else
    (void)end;
#endif
}

bool CRecordSink::AppendMapped(const char* data, std::size_t length)
{
    std::string failure;
    if (!m_bMapped.load(std::memory_order_acquire))
    {
        std::unique_lock<std::mutex> lock(m_mtxOpen);
        if (!m_bMapped.load(std::memory_order_relaxed) && !OpenMapped(failure))
        {
            lock.unlock();
            NoteRefused(failure);
            return false;
        }
    }
    std::uint64_t start = 0;
    const std::uint64_t bytes = static_cast<std::uint64_t>(length) + 1;
    // A line that does not fit is reserved nowhere, so the length never counts it.
    if (!Reserve(bytes, start, failure))
    {
        NoteRefused(failure);
        return false;
    }
    Populate(start + bytes);
    char* out = m_pWindow + start;
    std::memcpy(out, data, length);
    out[length] = '\n';
    Publish(start, start + bytes);
    NoteAccepted();
    return true;
}

void CRecordSink::CloseMapped()
{
    if (!m_bMapped.exchange(false))
        return;
    const std::uint64_t end = m_nCommitted.load(std::memory_order_acquire);
    ::munmap(m_pWindow, kWindowBytes);
    m_pWindow = nullptr;
    const int fd = m_nFd.load();
    // Cut first, then drop the length: a crash between the two leaves a length that matches.
    if (::ftruncate(fd, static_cast<off_t>(end)) == 0)
        ::unlink((m_strPath + kLengthSuffix).c_str());
    ::munmap(m_pLength, kLengthBytes);
    m_pLength = nullptr;
    ::close(m_nLengthFd);
    m_nLengthFd = -1;
}

// --- Counted ----------------------------------------------------------------------------

bool CRecordSink::OpenCounted()
{
    const std::string countPath = m_strPath + kCountSuffix;
    const int fd = ::open(countPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    void* counts = MAP_FAILED;
    // Room first: a mapped page without room on a full disk ends the process.
    if (Allocate(fd, 0, kCountBytes) == 0)
        counts = ::mmap(nullptr, kCountBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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
        std::lock_guard<std::mutex> lock(m_mtxOpen);
        counts = m_pCounts.load(std::memory_order_relaxed);
        if (counts == nullptr && !OpenCounted())
        {
            NoteRefused("cannot open or map " + m_strPath + kCountSuffix);
            return false;
        }
        counts = m_pCounts.load(std::memory_order_relaxed);
    }
    // Bytes first: a reader that sees the last line counted sees all the bytes too.
    __atomic_fetch_add(&counts[1], static_cast<std::uint64_t>(length), __ATOMIC_RELAXED);
    __atomic_fetch_add(&counts[0], std::uint64_t(1), __ATOMIC_RELEASE);
    NoteAccepted();
    return true;
}
