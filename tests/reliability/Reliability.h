#pragma once
// Pieces shared by the reliability tests: policies written from a few task settings, a
// simulated product that remembers which file each line went into, a reader of records.log
// that picks up only what was appended since its last look, a view of the host's registry
// store, the thread and descriptor counts of the host process, a product whose lines end alike
// with the judge of "every line once, in order", and a small file system to fill.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/HostUnderTest.h"
#include "support/RecordReference.h"
#include "tools/ProductSimulator.h"

namespace reliability {

// Long enough for several 6 s passes on a loaded machine.
constexpr std::chrono::seconds DELIVERY_TIMEOUT{60};

// One collection task, named after its product: log folder log/<fileName>, finished files
// <fileName>_NNNNNN.log, data directory \data\<fileName>\, key \<fileName>, the file being
// written "current.log".
struct TaskSetup
{
    std::string reportType;  // record type, e.g. "fwa"
    std::string fileName;    // e.g. "fwa"
    std::string tag;         // the product's line id tag, e.g. "A"
    std::string index = "0;3;19";  // must select field 0 first, so that records carry the id
    bool enabled = true;
    std::string filePath;    // empty: "\data\<fileName>\"
};

// A task whose record type and log folder are both `name`, its product tagging lines `tag`.
TaskSetup MakeTask(const std::string& name, const std::string& tag);

// The "content" of a policy with one task per setup.
std::string PolicyContent(const std::vector<TaskSetup>& tasks);

// Plain diagnostic log, the host started and the tasks' policy (id 1, version 1) dropped.
void StartCollecting(testsupport::CHostUnderTest& host, const std::vector<TaskSetup>& tasks);

// A simulated product with a ledger of the files its lines went into.
class CLedgerProduct
{
public:
    struct FileRange
    {
        std::string name;        // finished name, or "current.log" for the file being written
        std::uint64_t first = 0; // sequence number of its first line
        std::uint64_t count = 0;
    };

    CLedgerProduct(const testsupport::CHostUnderTest& host, const TaskSetup& setup, bool crlf = false,
                   unsigned lineBytes = 200);

    // Appends lines to the file being written; returns the first one's sequence number.
    std::uint64_t Append(std::uint64_t count);
    // Renames the file being written to its next finished name and returns that name.
    std::string Rotate();
    // Empties the file being written; its lines so far stay in the ledger under "current.log#N".
    void Truncate();

    // The file a line went into; null for a sequence number never written.
    const FileRange* FileOf(std::uint64_t sequence) const;
    const std::vector<FileRange>& Files() const { return m_vecFiles; }
    std::uint64_t Written() const { return m_product.LinesWritten(); }
    std::uint64_t First() const { return m_product.Options().firstSequence; }
    const TaskSetup& Setup() const { return m_setup; }
    const std::string& LogDirectory() const { return m_strLogDirectory; }
    std::string CurrentPath() const { return m_product.CurrentPath(); }
    // The record the collector must upload for a line.
    std::string ExpectedRecordOf(std::uint64_t sequence) const;
    CProductSimulator& Simulator() { return m_product; }

private:
    TaskSetup m_setup;
    std::string m_strLogDirectory;
    CProductSimulator m_product;
    std::vector<FileRange> m_vecFiles;  // the last one is the file being written
    unsigned m_nTruncations = 0;
};

// The sequence number of a line id of `tag` ("A-00000123" -> 123); false for another tag or
// a malformed id.
bool SequenceOfId(const std::string& id, const std::string& tag, std::uint64_t& sequence);

// Reads records.log as it grows: each Poll() takes in only the complete lines appended since
// the last one. Records are kept per record type, with their place in the whole file.
class CRecordScanner
{
public:
    struct Entry
    {
        std::uint64_t sequence = 0;
        std::uint64_t line = 0;  // 0-based line number in records.log
    };
    // Tells whether a record is the exact one expected for its line.
    using Validator = std::function<bool(const std::string& type, std::uint64_t sequence, const std::string& record)>;

    // `tags` maps each record type to its product's tag.
    CRecordScanner(std::string path, std::map<std::string, std::string> tags, Validator validator = nullptr);

    void Poll();
    std::uint64_t Lines() const { return m_nLines; }
    const std::vector<Entry>& EntriesOf(const std::string& type) const;
    // Distinct sequence numbers of a type with at least one record.
    std::uint64_t Distinct(const std::string& type) const;
    // Records of a type that carry that sequence number.
    unsigned Copies(const std::string& type, std::uint64_t sequence) const;
    // Records that carry no known type or id, and records whose bytes differ from the line's:
    // how many, and the first few (cut to 200 bytes).
    std::uint64_t StrangerCount() const { return m_nStrangers; }
    std::uint64_t DamagedCount() const { return m_nDamaged; }
    const std::vector<std::string>& Strangers() const { return m_vecStrangers; }
    const std::vector<std::string>& Damaged() const { return m_vecDamaged; }

private:
    struct PerType
    {
        std::string tag;
        std::vector<Entry> entries;
        std::vector<unsigned> copies;
        std::uint64_t distinct = 0;
    };
    void TakeLine(const std::string& record);

    std::string m_strPath;
    Validator m_validator;
    std::map<std::string, PerType> m_mapTypes;
    std::uint64_t m_nOffset = 0;
    std::uint64_t m_nLines = 0;
    std::string m_strPartial;
    std::uint64_t m_nStrangers = 0;
    std::uint64_t m_nDamaged = 0;
    std::vector<std::string> m_vecStrangers;
    std::vector<std::string> m_vecDamaged;
};

// A task's values in the host's registry store, read while the host may be running.
struct KeyValues
{
    bool hasCursor = false;  // "filename" and "pos"
    std::string filename;
    std::uint64_t pos = 0;
    bool hasReadTime = false;
    std::int32_t readTime = 0;
    bool hasModified = false;
    std::int32_t modified = 0;
};

// Points this process's registry key objects at the host's store for its lifetime.
class CStoreView
{
public:
    explicit CStoreView(const testsupport::CHostUnderTest& host);
    ~CStoreView();
    CStoreView(const CStoreView&) = delete;
    CStoreView& operator=(const CStoreView&) = delete;

    // The values of the key of a task with that RegistryLocation; all absent when the store or
    // the key cannot be read.
    KeyValues Read(const std::string& registryLocation) const;
};

// Waits until the task's key satisfies `condition` (polled every millisecond or so).
bool WaitKey(const CStoreView& store, const TaskSetup& setup, const std::function<bool(const KeyValues&)>& condition,
             std::chrono::milliseconds timeout = DELIVERY_TIMEOUT);
// Waits until the cursor stands on the file being written at its end: a pass has read it all.
bool WaitCursorAtEnd(const CStoreView& store, const CLedgerProduct& product,
                     std::chrono::milliseconds timeout = DELIVERY_TIMEOUT);
// Waits until the clock has left the second of the file's last write, with a margin for the
// coarse clock file times come from, so that the next write falls in a later second.
void WaitPastSecondOf(const std::string& path);

// The id of the running harvex-host of that host directory; -1 when none runs.
pid_t HostPid(const testsupport::CHostUnderTest& host);
// Entries of /proc/<pid>/task and /proc/<pid>/fd; -1 when the process is gone.
int ThreadCount(pid_t pid);
int DescriptorCount(pid_t pid);

// Last-write time of a file, seconds since 1970 UTC; -1 when it cannot be had.
std::int64_t LastWriteSeconds(const std::string& path);
std::int64_t FileBytes(const std::string& path);
// Regular files in a directory, sorted; none when it is missing.
std::vector<std::string> FilesIn(const std::string& directory);

// How the lines of a CAlikeProduct look. Both make every line end in the same bytes, as many
// products' lines do, so that the bytes before a position tell one file from another poorly.
enum class LineShape
{
    CommonTail,  // 14 fields, the last ten fixed (",f4,f5,...,f13"), the first ones of varying width
    FixedWidth,  // 14 fields of fixed width: every line of the same length
};

// A product whose lines end alike, written from any one thread: field 0 is the line id
// "<tag>-<sequence>" (sequences from 1), finished files are <prefix>NNNNN.log.
class CAlikeProduct
{
public:
    CAlikeProduct(std::string logDirectory, std::string finishedPrefix, std::string tag, LineShape shape);

    // The text of a line, without its line end.
    std::string LineOf(std::uint64_t sequence) const;
    // Appends `count` lines to current.log in one write; throws std::system_error on failure.
    void Append(std::uint64_t count);
    // Renames current.log to the next finished name and returns that name; empty when there is
    // no current.log. Throws std::system_error when the rename fails.
    std::string Rotate();

    std::uint64_t Written() const { return m_nWritten.load(); }
    unsigned Rotations() const { return m_nRotations.load(); }
    std::string CurrentPath() const { return m_strLogDirectory + "/current.log"; }
    const std::string& Tag() const { return m_strTag; }

private:
    std::string m_strLogDirectory;
    std::string m_strFinishedPrefix;
    std::string m_strTag;
    LineShape m_eShape;
    std::atomic<std::uint64_t> m_nWritten{0};
    std::atomic<unsigned> m_nRotations{0};
};

// What arrived of one product whose lines must each arrive once and in the order written.
struct ExactlyOnceFigures
{
    std::uint64_t written = 0;
    std::uint64_t delivered = 0;   // distinct lines with a record
    std::uint64_t lost = 0;        // lines without a record
    std::uint64_t duplicated = 0;  // records beyond the first of a line
    std::uint64_t outOfOrder = 0;  // first records of a line that came after a later line's
    std::uint64_t cut = 0;         // records that are no written line's whole record, and a
                                   // records.log that does not end with a line feed

    bool Clean() const { return lost == 0 && duplicated == 0 && outOfOrder == 0 && cut == 0; }
    std::string Text() const;
};

// Judges the records of `type` that `scanner` has taken in (poll it first) against `written`
// lines; `recordsPath` is checked to end with a whole record.
ExactlyOnceFigures JudgeExactlyOnce(const CRecordScanner& scanner, const std::string& type, std::uint64_t written,
                                    const std::string& recordsPath);
// Prints the figures under `label` and records them as test properties.
void PrintFigures(const std::string& label, const ExactlyOnceFigures& figures);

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

// "12-15, 20" style text of the sequence numbers in `sequences` (sorted), at most `limit` ranges.
std::string Ranges(const std::vector<std::uint64_t>& sequences, std::size_t limit = 20);

}  // namespace reliability
