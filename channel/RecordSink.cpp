#include "channel/RecordSink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <string_view>
#include <vector>

#include "platform/ChannelFile.h"
#include "platform/FileMapping.h"

namespace {

const char* const kWriteVariable = "TAVRIX_WRITE";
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
    return CFileMapping::PageSize();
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

std::uint64_t FileSize(const CChannelFile& file)
{
    std::uint64_t size = 0;
    return file.Size(size) ? size : 0;
}

// The end of the lines of a file whose tail may be NUL bytes sized ahead: just after the last
// line feed before that tail; the file's size when it does not end in NUL.
std::uint64_t EndBeforeNulTail(const CChannelFile& file, std::uint64_t size)
{
    std::vector<char> block(64 * 1024);
    std::uint64_t unread = size;
    bool inTail = true;
    bool sawNul = false;
    while (unread > 0)
    {
        const std::uint64_t from = unread > block.size() ? unread - block.size() : 0;
        const std::size_t count = static_cast<std::size_t>(unread - from);
        if (file.ReadAt(from, block.data(), count) != static_cast<std::ptrdiff_t>(count))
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
    CChannelFile file;
    if (file.Open(lengthPath, CChannelFile::Access::Read) != CChannelFile::OpenResult::Opened)
        return false;
    std::uint64_t saved = 0;
    const bool ok = FileSize(file) == kLengthBytes &&
                    file.ReadAt(0, &saved, sizeof saved) == static_cast<std::ptrdiff_t>(sizeof saved);
    file.Close();
    if (ok)
        length = saved;
    return ok;
}

// A file left mapped by a process that ended without closing it is cut back to its lines.
// False when it cannot be cut.
bool RepairAfterMapping(CChannelFile& file, const std::string& path)
{
    const std::string lengthPath = path + kLengthSuffix;
    if (!ChannelPathExists(lengthPath))
        return true;
    const std::uint64_t size = FileSize(file);
    std::uint64_t end = 0;
    if (ReadSavedLength(lengthPath, end))
        end = std::min(end, size);
    else
        end = EndBeforeNulTail(file, size);
    if (end != size && !file.Truncate(end))
        return false;
    RemoveChannelFile(lengthPath);
    return true;
}

// The end of the whole lines of a file of `size` bytes: its size when it is empty or ends in a
// line feed, else just after its last line feed (0 when it has none). False when it cannot be
// read.
bool EndOfWholeLines(const CChannelFile& file, std::uint64_t size, std::uint64_t& end)
{
    std::vector<char> block(64 * 1024);
    std::uint64_t unread = size;
    while (unread > 0)
    {
        const std::uint64_t from = unread > block.size() ? unread - block.size() : 0;
        const std::size_t count = static_cast<std::size_t>(unread - from);
        if (file.ReadAt(from, block.data(), count) != static_cast<std::ptrdiff_t>(count))
            return false;
        const std::size_t newline = std::string_view(block.data(), count).rfind('\n');
        if (newline != std::string_view::npos)
        {
            end = from + newline + 1;
            return true;
        }
        unread = from;
    }
    end = 0;
    return true;
}

// Makes the file at least `size` bytes long, its part from `from` on given its room on disk,
// so that a page of a mapping of it can never lack room: on a full file system, a page without
// room ends the process. Returns 0 or the error number.
int Allocate(CChannelFile& file, std::uint64_t from, std::uint64_t size)
{
    return file.Allocate(from, size);
}

}  // namespace

CRecordSink::CRecordSink(std::string path, Reporter reporter, Mode usual)
    : CRecordSink(path, ModeFromEnvironment(path, usual), std::move(reporter))
{
}

CRecordSink::CRecordSink(std::string path, Mode mode, Reporter reporter)
    : m_strPath(std::move(path)), m_eMode(mode), m_fnReporter(std::move(reporter))
{
}

CRecordSink::~CRecordSink()
{
    if (m_eMode == Mode::Mapped)
        CloseMapped();
    if (std::uint64_t* counts = m_pCounts.exchange(nullptr))
        UnmapSmallFile(counts, kCountBytes);
    m_bOpen.store(false);
    m_objFile.Close();
}

CRecordSink::Mode CRecordSink::ModeFromEnvironment(const std::string& path, Mode usual)
{
    const std::string name = BaseName(path);
    if (VariableLists(kWriteVariable, name))
        return Mode::Write;
    if (VariableLists(kMappedVariable, name))
        return Mode::Mapped;
    if (VariableLists(kCountedVariable, name))
        return Mode::Counted;
    return usual;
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
bool CRecordSink::CutPartialLine(std::string& failure)
{
    std::uint64_t size = 0;
    if (!m_objFile.Size(size))
    {
        failure = "cannot read its size: " + LastFileErrorText();
        return false;
    }
    std::uint64_t end = size;
    if (!EndOfWholeLines(m_objFile, size, end))
    {
        failure = "cannot read its end: " + LastFileErrorText();
        return false;
    }
    if (end == size)
        return true;
    if (!m_objFile.Truncate(end))
    {
        failure = "cannot cut off the unfinished record at its end: " + LastFileErrorText();
        return false;
    }
    Report(m_strPath + " ended in " + std::to_string(size - end) +
           " bytes of a record whose writing was never finished; they were cut off");
    return true;
}

// At least every kCheckInterval while lines come, what someone else did to the files: a mapped
// file cut short (the system does not say so for the page of the cut), records.log renamed or
// deleted, the rotated files' sizes. Called with m_mtxWrite held.
bool CRecordSink::LookAgain(std::string& failure)
{
    const auto now = std::chrono::steady_clock::now();
    if (now < m_tpNextCheck && (m_bScanned || !m_bSpool))
        return true;
    m_tpNextCheck = now + kCheckInterval;
    if (m_eMode == Mode::Mapped && !CheckCut(failure))
        return false;
    if (!m_bSpool)
        return true;
    if (m_bScanned)
        return CheckSpoolFile(failure);
    ScanSpool();
    return true;
}

// --- Write ------------------------------------------------------------------------------

// Called with m_mtxWrite held.
bool CRecordSink::OpenWritten(std::string& failure)
{
    if (m_bOpen.load(std::memory_order_acquire))
        return true;
    if (m_objFile.Open(m_strPath, CChannelFile::Access::Append) != CChannelFile::OpenResult::Opened)
    {
        failure = "cannot open it: " + LastFileErrorText();
        return false;
    }
    // Appending after the NUL tail of a file that was mapped would bury the lines behind it.
    if (!RepairAfterMapping(m_objFile, m_strPath))
        failure = "cannot cut off the unused end of its mapping: " + LastFileErrorText();
    if (!failure.empty() || !CutPartialLine(failure))
    {
        m_objFile.Close();
        return false;
    }
    m_bOpen.store(true, std::memory_order_release);
    return true;
}

// Called with m_mtxWrite held, so that no other line lands between the parts of this one
// and the part of a line that the file system took only in part can be cut off again.
bool CRecordSink::WriteWhole(const char* data, std::size_t length, std::string& failure)
{
    const char newline = '\n';
    const std::size_t total = length + 1;
    std::size_t done = 0;
    while (done < total)
    {
        std::int64_t after = -1;
        m_nEndAfter = -1;
        const std::ptrdiff_t written = done < length
                                           ? m_objFile.Append(data + done, length - done, &newline, 1, after)
                                           : m_objFile.Append(nullptr, 0, &newline, 1, after);
        if (written <= 0)
        {
            failure = written < 0 ? LastFileErrorText() : std::string("no byte was written");
            break;
        }
        m_nEndAfter = after;
        if (done == 0 && static_cast<std::size_t>(written) < total)
        {
            // The file system took part of the line; the next try tells why, or finishes it.
            m_nCutPending = after >= written ? after - written
                                             : static_cast<std::int64_t>(FileSize(m_objFile)) - written;
        }
        done += static_cast<std::size_t>(written);
    }
    if (done == total)
    {
        m_nCutPending = -1;
        return true;
    }
    std::string cutFailure;
    if (done > 0 && !CutBack(cutFailure))
        failure += "; " + cutFailure;
    return false;
}

// Cuts the file back to m_nCutPending, where a line begins that was written only in part.
bool CRecordSink::CutBack(std::string& failure)
{
    std::uint64_t size = 0;
    if (!m_objFile.Size(size))
    {
        failure = "cannot read its size to cut off a partial record: " + LastFileErrorText();
        return false;
    }
    // Never longer: the file may have been emptied in the meantime.
    if (static_cast<std::int64_t>(size) > m_nCutPending && !m_objFile.Truncate(static_cast<std::uint64_t>(m_nCutPending)))
    {
        failure = "cannot cut off a partial record: " + LastFileErrorText();
        return false;
    }
    m_nCutPending = -1;
    return true;
}

bool CRecordSink::AppendWritten(const char* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    std::string failure;
    // A partial line that could not be cut off yet must go before anything follows it.
    if (OpenWritten(failure) && (m_nCutPending < 0 || CutBack(failure)) && LookAgain(failure) &&
        (!m_bSpool || KeepSpoolFor(static_cast<std::uint64_t>(length) + 1, failure)) && WriteWhole(data, length, failure))
    {
        if (m_bSpool)
            NoteWrittenEnd(static_cast<std::uint64_t>(length) + 1);
        NoteAccepted();
        return true;
    }
    NoteRefused(failure);
    return false;
}

// --- Mapped -----------------------------------------------------------------------------

// Called with m_mtxWrite held.
bool CRecordSink::OpenMapped(std::string& failure)
{
    if (m_bOpen.load(std::memory_order_relaxed))
        return true;
    if (m_objFile.Open(m_strPath, CChannelFile::Access::ReadWrite) != CChannelFile::OpenResult::Opened)
    {
        failure = "cannot open it: " + LastFileErrorText();
        return false;
    }
    const std::string lengthPath = m_strPath + kLengthSuffix;
    CChannelFile lengthFile;
    void* lengthMap = nullptr;
    const auto fail = [&](std::string why) {
        failure = std::move(why);
        m_objMapping.Close();
        UnmapSmallFile(lengthMap, kLengthBytes);
        lengthFile.Close();
        m_objFile.Close();
        return false;
    };
    if (!RepairAfterMapping(m_objFile, m_strPath))
        return fail("cannot cut off the unused end of its mapping: " + LastFileErrorText());
    std::string cutFailure;
    if (!CutPartialLine(cutFailure))
        return fail(cutFailure);
    const std::uint64_t end = FileSize(m_objFile);
    if (lengthFile.Open(lengthPath, CChannelFile::Access::ReadWrite) != CChannelFile::OpenResult::Opened ||
        !lengthFile.Truncate(0))
        return fail("cannot open " + lengthPath + ": " + LastFileErrorText());
    // The length's page must have its room before it is mapped.
    if (const int error = Allocate(lengthFile, 0, kLengthBytes))
        return fail("cannot make room for " + lengthPath + ": " + ErrorNumberText(error));
    lengthMap = MapSmallFile(lengthFile, kLengthBytes);
    if (lengthMap == nullptr)
        return fail("cannot map " + lengthPath + ": " + LastFileErrorText());
    std::string mapFailure;
    if (!m_objMapping.Open(m_objFile, kWindowBytes, mapFailure) || !m_objMapping.Cover(end, mapFailure))
        return fail(mapFailure);
    m_pLength = static_cast<std::uint64_t*>(lengthMap);
    __atomic_store_n(m_pLength, end, __ATOMIC_RELEASE);
    m_objLengthFile = std::move(lengthFile);
    m_nAllocated = end;
    m_nCommitted = end;
    m_nReleased = end & ~(PageSize() - 1);
    m_nPopulated = m_nReleased;
    m_bOpen.store(true, std::memory_order_release);
    return true;
}

// Makes the file at least `end` long, with its room on disk, and the mapping cover it.
bool CRecordSink::GrowMapped(std::uint64_t end, std::string& failure)
{
    if (end > kWindowBytes)
    {
        failure = "the mapping has no room for the record";
        return false;
    }
    const std::uint64_t allocated = m_nAllocated;
    const std::uint64_t page = PageSize();
    // A whole step, unless one failed lately; then the next page, then just the line, so that
    // a nearly full disk still takes what fits.
    const std::uint64_t sizes[3] = {
        allocated >= m_nStepRetryAt ? std::min(kWindowBytes, (end + kGrowBytes - 1) / kGrowBytes * kGrowBytes) : 0,
        std::min(kWindowBytes, (end + page - 1) / page * page), end};
    int error = 0;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 3 && size == 0; ++i)
    {
        if (sizes[i] < end || (i > 0 && sizes[i] == sizes[i - 1]))
            continue;
        error = Allocate(m_objFile, allocated, sizes[i]);
        if (error == 0)
            size = sizes[i];
        else if (i == 0)
            m_nStepRetryAt = allocated + kGrowBytes;
    }
    if (size == 0)
    {
        failure = "cannot make room for the record: " + ErrorNumberText(error);
        return false;
    }
    // The file is that long now; a mapping that cannot reach it leaves the size where lines may
    // be copied as it was.
    if (!m_objMapping.Cover(size, failure))
        return false;
    m_nAllocated = size;
    return true;
}

void CRecordSink::Populate(std::uint64_t end)
{
    if (end <= m_nPopulated)
        return;
    const std::uint64_t page = PageSize();
    const std::uint64_t from = std::max(m_nPopulated, (end - 1) & ~(page - 1));
    const std::uint64_t to = std::min(m_nAllocated, (from + kPopulateBytes + page - 1) & ~(page - 1));
    if (to <= from)
        return;
    m_nPopulated = to;
    m_objMapping.Prefault(from, to);
}

CFileMapping::Copy CRecordSink::PlaceMapped(const char* data, std::size_t length, std::string& failure)
{
    const std::uint64_t start = m_nCommitted;
    const std::uint64_t end = start + static_cast<std::uint64_t>(length) + 1;
    if (end > m_nAllocated && !GrowMapped(end, failure))
        return CFileMapping::Copy::LineGone;
    Populate(end);
    const CFileMapping::Copy copy = m_objMapping.CopyLine(start, data, length, m_pLength);
    if (copy == CFileMapping::Copy::Done)
        m_nCommitted = end;
    return copy;
}

bool CRecordSink::CheckCut(std::string& failure)
{
    std::uint64_t size = 0;
    if (!m_objFile.Size(size) || size >= m_nAllocated)
        return true;
    return RecoverFromCut(failure);
}

// The lines copied into the page of the cut after the cut, and a line the cut fell into that was
// copied after it: the cut turned the page's bytes past it to NUL, so they are the whole lines
// after the last NUL from the start of the line the cut falls in. (Lines copied into later
// pages failed: those pages went with the cut.)
std::string CRecordSink::SalvageAfterCut(std::uint64_t size)
{
    std::string salvage;
    const std::uint64_t page = PageSize();
    const std::uint64_t end = std::min(m_nCommitted, (size / page + 1) * page);
    if (size >= end)
        return salvage;
    // The file below the cut is whole: the line the cut falls in starts after its last newline.
    std::uint64_t from = 0;
    if (!EndOfWholeLines(m_objFile, size, from))
        return salvage;
    salvage.resize(static_cast<std::size_t>(end - from));
    if (!m_objMapping.ReadBack(from, &salvage[0], salvage.size()))
        return std::string();
    const std::size_t nul = salvage.rfind('\0');
    if (nul != std::string::npos)
        salvage.erase(0, nul + 1);
    const std::size_t newline = salvage.rfind('\n');
    salvage.resize(newline == std::string::npos ? 0 : newline + 1);
    return salvage;
}

// Opens the file again at its new end, and copies there what the cut would otherwise lose.
bool CRecordSink::RecoverFromCut(std::string& failure)
{
    std::uint64_t size = m_nCommitted;
    m_objFile.Size(size);
    const std::uint64_t before = m_nCommitted;
    const std::string salvage = SalvageAfterCut(size);
    const auto lines = static_cast<std::size_t>(std::count(salvage.begin(), salvage.end(), '\n'));
    AbandonMapped();
    if (!OpenMapped(failure))
    {
        if (lines > 0)
            Report(m_strPath + " was cut short by someone else; " + std::to_string(lines) +
                   " records written after the cut are lost: it cannot be opened again (" + failure + ")");
        return false;
    }
    std::string message = m_strPath + " was cut short by someone else (to " + std::to_string(m_nCommitted) +
                          " bytes from " + std::to_string(before) + ")";
    if (lines > 0)
    {
        std::string copyFailure;
        if (PlaceMapped(salvage.data(), salvage.size() - 1, copyFailure) == CFileMapping::Copy::Done)
            message += "; the " + std::to_string(lines) + " records written after the cut were written again";
        else
            message += "; " + std::to_string(lines) + " records written after the cut are lost (" +
                       (copyFailure.empty() ? std::string("cut again") : copyFailure) + ")";
    }
    Report(message + "; records go on at its end");
    return true;
}

// Copies the line in. A file someone else cut short under the mapping is opened again at its
// new end, and the line copied there, once.
bool CRecordSink::CopyMapped(const char* data, std::size_t length, std::string& failure)
{
    for (int attempt = 0;; ++attempt)
    {
        failure.clear();
        const CFileMapping::Copy copy = PlaceMapped(data, length, failure);
        if (copy == CFileMapping::Copy::Done)
            break;
        if (!failure.empty())
            return false;
        if (copy == CFileMapping::Copy::LengthGone)
        {
            // Open again, the lines found by the NUL tail: this one is among them.
            AbandonMapped();
            if (!OpenMapped(failure))
                return false;
            Report(m_strPath + kLengthSuffix + " was cut short by someone else; it was made again");
            break;
        }
        if (attempt > 0)
        {
            failure = "it was cut short again while the record was copied into it";
            return false;
        }
        if (!RecoverFromCut(failure))
            return false;
    }
    const std::uint64_t upTo = m_nCommitted & ~(PageSize() - 1);
    if (upTo >= m_nReleased + kReleaseBytes)
    {
        m_objMapping.Release(m_nReleased, upTo);
        m_nReleased = upTo;
    }
    return true;
}

bool CRecordSink::AppendMapped(const char* data, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    std::string failure;
    if (OpenMapped(failure) && LookAgain(failure) &&
        (!m_bSpool || KeepSpoolFor(static_cast<std::uint64_t>(length) + 1, failure)) &&
        CopyMapped(data, length, failure))
    {
        if (m_bSpool)
            m_nActiveSize = m_nCommitted;
        NoteAccepted();
        return true;
    }
    NoteRefused(failure);
    return false;
}

// Called with m_mtxWrite held, or from the destructor.
void CRecordSink::CloseMapped()
{
    if (!m_bOpen.load())
        return;
    // Never longer than it is: cutting it to the lines would add NULs where someone else cut.
    std::string failure;
    if (!CheckCut(failure) || !m_bOpen.exchange(false))
        return;
    // Unmapped first: some systems refuse to shorten a file that is mapped.
    m_objMapping.Close();
    // Cut first, then drop the length: a crash between the two leaves a length that matches.
    if (m_objFile.Truncate(m_nCommitted))
        RemoveChannelFile(m_strPath + kLengthSuffix);
    AbandonMapped();
}

void CRecordSink::AbandonMapped()
{
    m_bOpen.store(false);
    m_objMapping.Close();
    UnmapSmallFile(m_pLength, kLengthBytes);
    m_pLength = nullptr;
    m_objLengthFile.Close();
    m_objFile.Close();
}

// --- Counted ----------------------------------------------------------------------------

bool CRecordSink::OpenCounted()
{
    const std::string countPath = m_strPath + kCountSuffix;
    CChannelFile file;
    if (file.Open(countPath, CChannelFile::Access::ReadWrite) != CChannelFile::OpenResult::Opened || !file.Truncate(0))
        return false;
    void* counts = nullptr;
    // Room first: a mapped page without room on a full disk ends the process.
    if (Allocate(file, 0, kCountBytes) == 0)
        counts = MapSmallFile(file, kCountBytes);
    file.Close();
    if (counts == nullptr)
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
