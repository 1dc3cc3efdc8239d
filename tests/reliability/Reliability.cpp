/*
 * Gives the tests a product that writes numbered lines, a policy telling the host to collect them,
 * and the means to judge what arrives. A line's number is embedded in its id, so CRecordScanner
 * can take a record from the output file, recover the number and count copies per line. CStoreView
 * reads the cursor the host saves, and the wait functions poll it, so a test can act once a pass
 * has read to the end of a log. The names agree across the pieces: the policy's file name also
 * forms the log directory, the finished-file prefix and the registry location. The remaining
 * helpers measure the host process through /proc, stat files, mount a small tmpfs and format
 * results for failure messages.
 */
#include "reliability/Reliability.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <iostream>
#include <system_error>
#include <thread>

#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/RegistryBaseKey.h"
#include "platform/RegistryKey.h"

namespace reliability {

namespace {

// Limits the samples, not the counts: the callers raise their counters before they offer a record
// here.
constexpr std::size_t KEPT_SAMPLES = 20;

// Keeps the first records offered and at most 200 bytes of each, so that a damaged line of many
// megabytes does not end up whole in a failure message.
void KeepSample(std::vector<std::string>& samples, const std::string& record)
{
    if (samples.size() < KEPT_SAMPLES)
        samples.push_back(record.substr(0, 200));
}

}  // namespace

// The name serves as both report type and file name, so two tasks made with different names share
// neither log directory nor registry location. The fields not set here keep the defaults of
// TaskSetup, and tests change them afterwards.
TaskSetup MakeTask(const std::string& name, const std::string& tag)
{
    TaskSetup setup;
    setup.reportType = name;
    setup.fileName = name;
    setup.tag = tag;
    return setup;
}

// Builds the JSON a policy file carries, one object per task. The names must agree with the other
// helpers: for a task named fwa, finished files match fwa_*.log, the prefix CLedgerProduct gives
// them, and the cursor is kept under \fwa, where WaitKey looks.
std::string PolicyContent(const std::vector<TaskSetup>& tasks)
{
    // Created as an array so that an empty task list gives [] and not null.
    Json::Value logs(Json::arrayValue);
    for (const TaskSetup& setup : tasks)
    {
        Json::Value task;
        task["ReportDataTyPe"] = setup.reportType;
        task["Enable"] = setup.enabled ? "1" : "0";
        task["FileName"] = setup.fileName;
        // A path set by the test goes in unchanged, which lets a test supply one the host should
        // refuse. Otherwise fwa gives \data\fwa\.
        task["FilePath"] = setup.filePath.empty() ? "\\data\\" + setup.fileName + "\\" : setup.filePath;
        task["LogName"] = "current.log";
        task["Mobilesize"] = "1";
        task["RegistryLocation"] = "\\" + setup.fileName;
        task["SpliteStringRule"] = ",";
        task["Index"] = setup.index;
        task["Matchrule"] = setup.fileName + "_*.log";
        logs.append(task);
    }
    Json::Value content;
    content["Logs"] = logs;
    Json::StreamWriterBuilder writer;
    // An empty indentation makes the writer put the whole document on one line.
    writer["indentation"] = "";
    return Json::writeString(writer, content);
}

// Uses policy version 1, so a test that replaces the policy later goes on from version 2. The base
// key value is set before the start so that it is in place when the host comes up.
void StartCollecting(testsupport::CHostUnderTest& host, const std::vector<TaskSetup>& tasks)
{
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    host.DropPolicy(1, 1, PolicyContent(tasks));
}

// The lambda reads m_strLogDirectory while m_product is being initialised, so that member must
// stay declared before m_product in the class.
CLedgerProduct::CLedgerProduct(const testsupport::CHostUnderTest& host, const TaskSetup& setup, bool crlf,
                               unsigned lineBytes)
    : m_setup(setup),
      m_strLogDirectory(host.file("log/" + setup.fileName)),
      m_product([&] {
          ProductSimulatorOptions options;
          options.logDirectory = m_strLogDirectory;
          options.finishedPrefix = setup.fileName + "_";
          options.tag = setup.tag;
          options.crlf = crlf;
          options.lineBytes = lineBytes;
          return options;
      }())
{
    // The last range stands for the file being written. It begins with no lines and grows with
    // each Append.
    m_vecFiles.push_back({"current.log", First(), 0});
}

std::uint64_t CLedgerProduct::Append(std::uint64_t count)
{
    const std::uint64_t first = m_product.AppendLines(count);
    // Counted after the lines are written, so an exception from AppendLines leaves the ranges as
    // they were.
    m_vecFiles.back().count += count;
    return first;
}

std::string CLedgerProduct::Rotate()
{
    const std::string name = m_product.Rotate();
    if (!name.empty())
    {
        m_vecFiles.back().name = name;
        m_vecFiles.push_back({"current.log", First() + Written(), 0});
    }
    return name;
}

void CLedgerProduct::Truncate()
{
    m_product.Truncate();
    // The lines written before the truncation keep a range of their own, under a label such as
    // current.log#1 that names no file on disk. Numbering continues across the truncation, so old
    // and new lines cannot be confused.
    m_vecFiles.back().name = "current.log#" + std::to_string(++m_nTruncations);
    m_vecFiles.push_back({"current.log", First() + Written(), 0});
}

// Returns null for a sequence not written yet. The pointer refers into m_vecFiles, so a later
// Rotate or Truncate, which adds a range, can invalidate it.
const CLedgerProduct::FileRange* CLedgerProduct::FileOf(std::uint64_t sequence) const
{
    // Ranges are in sequence order: binary search on their first line.
    auto it = std::upper_bound(m_vecFiles.begin(), m_vecFiles.end(), sequence,
                               [](std::uint64_t s, const FileRange& file) { return s < file.first; });
    if (it == m_vecFiles.begin())
        return nullptr;
    --it;
    return sequence < it->first + it->count ? &*it : nullptr;
}

// Rebuilds the line from its number instead of storing what was written, so checking a long run
// needs no copy of the log.
std::string CLedgerProduct::ExpectedRecordOf(std::uint64_t sequence) const
{
    return testsupport::ExpectedRecord(m_setup.reportType, m_product.MakeLine(sequence), m_setup.index);
}

// Turns an id such as A-42 with tag A into 42. Leading zeros are accepted, so fixed-width ids work
// too. On failure the output argument is left unchanged.
bool SequenceOfId(const std::string& id, const std::string& tag, std::uint64_t& sequence)
{
    const std::string head = tag + "-";
    if (id.size() <= head.size() || id.compare(0, head.size(), head) != 0)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = head.size(); i < id.size(); ++i)
    {
        // Eighteen digits at most, which fits in 64 bits, so the multiplication below cannot
        // overflow.
        if (id[i] < '0' || id[i] > '9' || i - head.size() >= 18)
            return false;
        value = value * 10 + static_cast<std::uint64_t>(id[i] - '0');
    }
    sequence = value;
    return true;
}

CRecordScanner::CRecordScanner(std::string path, std::map<std::string, std::string> tags, Validator validator)
    : m_strPath(std::move(path)), m_validator(std::move(validator))
{
    // Registers the types that are expected. A record of any other type is counted as a stranger.
    for (const auto& [type, tag] : tags)
        m_mapTypes[type].tag = tag;
}

// Reads what was added since the last call and hands on the complete lines. Bytes before the
// offset are never read again, so the records file must only grow. A file that does not exist yet
// changes nothing, and the next call tries again.
void CRecordScanner::Poll()
{
    std::ifstream in(m_strPath, std::ios::binary);
    if (!in)
        return;
    in.seekg(static_cast<std::streamoff>(m_nOffset));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m_nOffset += chunk.size();
    std::size_t begin = 0;
    for (;;)
    {
        const std::size_t feed = chunk.find('\n', begin);
        if (feed == std::string::npos)
            break;
        // Joins the piece left by the previous call to the rest of its line. If one call ends in
        // "fwa|A-1" and the next starts with "2,x" and a line feed, one record "fwa|A-12,x" is
        // taken.
        m_strPartial.append(chunk, begin, feed - begin);
        TakeLine(m_strPartial);
        m_strPartial.clear();
        begin = feed + 1;
    }
    // The tail may be half of a record the host is still writing. It waits here uncounted instead
    // of being judged as damaged.
    m_strPartial.append(chunk, begin, std::string::npos);
}

// Sorts one record into strangers, which belong to no known line, or into the entries of its type.
void CRecordScanner::TakeLine(const std::string& record)
{
    // Numbered before any check, so strangers take a line number too and an entry's number is its
    // true place in the file.
    const std::uint64_t line = m_nLines++;
    const std::size_t bar = record.find('|');
    auto type = bar == std::string::npos ? m_mapTypes.end() : m_mapTypes.find(record.substr(0, bar));
    std::uint64_t sequence = 0;
    // Sequence numbers start at 1, so an id that yields 0 is a stranger as well.
    if (type == m_mapTypes.end() || !SequenceOfId(RecordLineId(record), type->second.tag, sequence) || sequence == 0)
    {
        ++m_nStrangers;
        KeepSample(m_vecStrangers, record);
        return;
    }
    // A damaged record is still counted as a copy below: its line did arrive, so it is reported as
    // damaged and not also as missing.
    if (m_validator && !m_validator(type->first, sequence, record))
    {
        ++m_nDamaged;
        KeepSample(m_vecDamaged, record);
    }
    PerType& perType = type->second;
    perType.entries.push_back({sequence, line});
    if (perType.copies.size() <= sequence)
        perType.copies.resize(std::max<std::size_t>(sequence + 1, perType.copies.size() * 2), 0);
    if (perType.copies[sequence]++ == 0)
        ++perType.distinct;
}

const std::vector<CRecordScanner::Entry>& CRecordScanner::EntriesOf(const std::string& type) const
{
    // Gives an unknown type a reference that outlives the call.
    static const std::vector<Entry> none;
    auto it = m_mapTypes.find(type);
    return it == m_mapTypes.end() ? none : it->second.entries;
}

std::uint64_t CRecordScanner::Distinct(const std::string& type) const
{
    auto it = m_mapTypes.find(type);
    return it == m_mapTypes.end() ? 0 : it->second.distinct;
}

// Zero covers an unknown type, a sequence beyond the highest seen and one that was skipped, so
// callers can ask about lines that never arrived.
unsigned CRecordScanner::Copies(const std::string& type, std::uint64_t sequence) const
{
    auto it = m_mapTypes.find(type);
    if (it == m_mapTypes.end() || sequence >= it->second.copies.size())
        return 0;
    return it->second.copies[sequence];
}

// Points this process's registry functions at the host's store file. The setting does not belong
// to the object, so two views of different hosts should not be alive together.
CStoreView::CStoreView(const testsupport::CHostUnderTest& host)
{
    SetRegistryStorePath(host.file("registry.db"));
}

CStoreView::~CStoreView()
{
    SetRegistryStorePath("");
}

// Returns default values when the key cannot be read, so a poller sees a host that has saved
// nothing yet as having no cursor. Values of an unexpected type are ignored.
KeyValues CStoreView::Read(const std::string& registryLocation) const
{
    KeyValues values;
    try
    {
        RegistryKey key(std::string(kRegistryBaseKey) + registryLocation, true);
        // One read of every value: the host may write between two separate reads.
        for (const RegistryKey::Value& value : key.values())
        {
            if (value.name == "filename" && value.type == RegistryKey::ValueType::String)
                values.filename = value.text;
            else if (value.name == "pos" && value.type == RegistryKey::ValueType::DWord)
            {
                // The position is stored in two 32-bit halves, combined with OR so that they may
                // come in either order. Casting to unsigned 32 bits first keeps a sign bit in the
                // low half from spreading into the high half. A poshigh of 1 and a pos of 5 give
                // 4294967301.
                values.pos |= static_cast<std::uint32_t>(value.number);
                values.hasCursor = true;
            }
            else if (value.name == "poshigh" && value.type == RegistryKey::ValueType::DWord)
                values.pos |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(value.number)) << 32;
            else if (value.name == "readtime" && value.type == RegistryKey::ValueType::DWord)
            {
                values.hasReadTime = true;
                values.readTime = value.number;
            }
            else if (value.name == "modified" && value.type == RegistryKey::ValueType::DWord)
            {
                values.hasModified = true;
                values.modified = value.number;
            }
        }
        // A position means nothing without the file it belongs to, so a cursor needs both values.
        values.hasCursor = values.hasCursor && !values.filename.empty();
    }
    catch (...)
    {
        // Fields filled before the exception are dropped, so a caller never sees a partial cursor.
        return KeyValues();
    }
    return values;
}

// Tests the condition before the deadline, so even a zero timeout reads the store once, and a
// change during the last sleep still counts.
bool WaitKey(const CStoreView& store, const TaskSetup& setup, const std::function<bool(const KeyValues&)>& condition,
             std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (condition(store.Read("\\" + setup.fileName)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Fine-grained: some tests must act within the second of what they see.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// True once the saved cursor names the current log and its position equals the file's size. The
// size is taken anew on each try, so the product should have stopped writing; otherwise the end
// keeps moving away.
bool WaitCursorAtEnd(const CStoreView& store, const CLedgerProduct& product, std::chrono::milliseconds timeout)
{
    const std::string path = product.CurrentPath();
    return WaitKey(
        store, product.Setup(),
        [&](const KeyValues& values) {
            return values.hasCursor && values.filename == "current.log" &&
                   static_cast<std::int64_t>(values.pos) == FileBytes(path);
        },
        timeout);
}

// Makes the next write fall in a later second than the file's last one, for tests that depend on
// times compared in whole seconds. A file that does not exist needs no wait.
void WaitPastSecondOf(const std::string& path)
{
    const std::int64_t second = LastWriteSeconds(path);
    if (second < 0)
        return;
    testsupport::WaitFor(
        [&] {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // The extra 50 ms are there because Linux stamps files from a coarser clock that can
            // lag slightly behind this one. A last write in second 100 is waited out until 101.05.
            // The first comparison covers 102.01, whose nanoseconds alone would fail the second.
            return now.tv_sec > second + 1 || (now.tv_sec == second + 1 && now.tv_nsec >= 50000000);
        },
        std::chrono::seconds(5));
}

// Finds the host by comparing the exe link of each process with the program's path. The link holds
// the resolved path, so the host directory must not be reached through a symbolic link. Returns -1
// while no such process runs, which lets callers poll.
pid_t HostPid(const testsupport::CHostUnderTest& host)
{
    // The host directory is a fresh temporary one, so its executable's path names one process.
    const std::string program = host.file("harvex-host");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        // Processes are the entries with purely numeric names. This also skips /proc/self, which
        // would be the test itself.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // A process may end during the scan or belong to another user; its link then cannot be
        // read and it is passed over.
        std::error_code linkError;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe.string() == program)
            return static_cast<pid_t>(std::atoi(name.c_str()));
    }
    return -1;
}

namespace {

// Returns -1 for a directory that cannot be opened, such as that of a process that has ended, so
// callers can tell this from a count of zero.
int CountDirectoryEntries(const std::string& path)
{
    std::error_code error;
    std::filesystem::directory_iterator it(path, error);
    if (error)
        return -1;
    int count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error))
    {
        if (error)
            return -1;
        ++count;
    }
    return count;
}

}  // namespace

int ThreadCount(pid_t pid)
{
    return CountDirectoryEntries("/proc/" + std::to_string(pid) + "/task");
}

// Meant for another process: asked about the caller's own pid, the count would include the
// descriptor opened to list the directory.
int DescriptorCount(pid_t pid)
{
    return CountDirectoryEntries("/proc/" + std::to_string(pid) + "/fd");
}

// Drops the fraction of the second, so two writes within one second look the same. Returns -1 when
// the file cannot be examined.
std::int64_t LastWriteSeconds(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

// The -1 for a missing file matches no ordinary cursor position, so WaitCursorAtEnd keeps waiting
// while the log is absent.
std::int64_t FileBytes(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_size);
}

// A missing directory gives the same empty list as an empty one, so waiting for no files proves
// nothing about the directory's existence.
std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    {
        std::error_code typeError;
        if (entry.is_regular_file(typeError))
            names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
}

CAlikeProduct::CAlikeProduct(std::string logDirectory, std::string finishedPrefix, std::string tag, LineShape shape)
    : m_strLogDirectory(std::move(logDirectory)),
      m_strFinishedPrefix(std::move(finishedPrefix)),
      m_strTag(std::move(tag)),
      m_eShape(shape)
{
    testsupport::MakeDirectories(m_strLogDirectory);
}

// Builds a line from its sequence alone, 14 fields in either shape. In the fixed-width shape
// sequence 200 gives 00000200,583800,0200,200 after the tag, and lines keep one length up to
// sequence 99999999, so files with equal line counts have equal sizes. In the other shape the
// length varies with the numbers.
std::string CAlikeProduct::LineOf(std::uint64_t sequence) const
{
    char text[160];
    if (m_eShape == LineShape::FixedWidth)
        std::snprintf(text, sizeof text, "%s-%08llu,%06llu,%04llu,%03llu,aaaa,bbbb,cccc,dddd,eeee,ffff,gggg,hhhh,iiii,OK",
                      m_strTag.c_str(), static_cast<unsigned long long>(sequence),
                      static_cast<unsigned long long>(sequence * 7919 % 1000000),
                      static_cast<unsigned long long>(sequence % 9973), static_cast<unsigned long long>(sequence % 251));
    else
        std::snprintf(text, sizeof text, "%s-%llu,%llu,x%llu,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13", m_strTag.c_str(),
                      static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(sequence * 7919 % 100003),
                      static_cast<unsigned long long>(sequence % 97));
    return text;
}

// Writes the lines in a single call and throws when they did not all go in. The next sequence is
// read first and the counter raised later, so one thread at a time may append.
void CAlikeProduct::Append(std::uint64_t count)
{
    std::string text;
    const std::uint64_t first = m_nWritten.load() + 1;
    for (std::uint64_t sequence = first; sequence < first + count; ++sequence)
        text += LineOf(sequence) + "\n";
    const int fd = ::open(CurrentPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + CurrentPath());
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    // Saved at once because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // A short write sets no errno, so it is reported as EIO.
    if (wrote != static_cast<ssize_t>(text.size()))
        throw std::system_error(wrote < 0 ? error : EIO, std::generic_category(), "write " + CurrentPath());
    // Raised after the write, so another thread reading the counter sees a number whose lines are
    // already in the file.
    m_nWritten += count;
}

// Renames the current log to the next numbered name, 00001 first, and leaves it to the next Append
// to create a new one. A second call without an Append in between therefore returns an empty name.
std::string CAlikeProduct::Rotate()
{
    if (::access(CurrentPath().c_str(), F_OK) != 0)
        return std::string();
    char number[16];
    std::snprintf(number, sizeof number, "%05u", m_nRotations.load() + 1);
    const std::string name = m_strFinishedPrefix + number + ".log";
    if (::rename(CurrentPath().c_str(), (m_strLogDirectory + "/" + name).c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "rename " + CurrentPath());
    // Advanced after the rename succeeded, so a failed attempt uses up no number.
    ++m_nRotations;
    return name;
}

std::string ExactlyOnceFigures::Text() const
{
    std::ostringstream out;
    out << "written " << written << ", delivered " << delivered << ", lost " << lost << ", duplicated " << duplicated
        << ", out of order " << outOfOrder << ", cut " << cut;
    return out.str();
}

// Judges what the scanner has already read, so poll it to the end first. With 4 lines written and
// records 1, 3, 2, 3, the result is 3 delivered, 1 lost, 1 duplicated and 1 out of order.
ExactlyOnceFigures JudgeExactlyOnce(const CRecordScanner& scanner, const std::string& type, std::uint64_t written,
                                    const std::string& recordsPath)
{
    ExactlyOnceFigures figures;
    figures.written = written;
    std::vector<bool> seen(written + 1, false);
    std::uint64_t highest = 0;
    for (const CRecordScanner::Entry& entry : scanner.EntriesOf(type))
    {
        if (entry.sequence > written)
        {
            ++figures.cut;  // no line of this product
            continue;
        }
        // Repeats leave before the order check, so a file read twice counts as duplicates and not
        // as disorder too.
        if (seen[entry.sequence])
        {
            ++figures.duplicated;
            continue;
        }
        seen[entry.sequence] = true;
        ++figures.delivered;
        if (entry.sequence < highest)
            ++figures.outOfOrder;
        highest = std::max(highest, entry.sequence);
    }
    // Cannot go below zero: delivered counts distinct sequences between 1 and written.
    figures.lost = written - figures.delivered;
    // These counts cover the scanner's whole file, so damage to another type's records shows up
    // here too.
    figures.cut += scanner.DamagedCount() + scanner.StrangerCount();
    const std::string records = testsupport::ReadFile(recordsPath);
    // An unfinished last record is still held back in the scanner and in none of its counts, so it
    // is added from the file itself.
    if (!records.empty() && records.back() != '\n')
        ++figures.cut;
    return figures;
}

// Prints the figures and also records them as test properties, which GoogleTest writes to its
// report. Recording a key again replaces its value, so each set of figures in a test needs its own
// label.
void PrintFigures(const std::string& label, const ExactlyOnceFigures& figures)
{
    std::cout << "[ figures  ] " << label << ": " << figures.Text() << std::endl;
    ::testing::Test::RecordProperty(label + ".written", std::to_string(figures.written));
    ::testing::Test::RecordProperty(label + ".lost", std::to_string(figures.lost));
    ::testing::Test::RecordProperty(label + ".duplicated", std::to_string(figures.duplicated));
    ::testing::Test::RecordProperty(label + ".out_of_order", std::to_string(figures.outOfOrder));
    ::testing::Test::RecordProperty(label + ".cut", std::to_string(figures.cut));
}

// Mounting needs root. Without it, or when mount fails, m_bMounted stays false, Resize returns
// false and the destructor does nothing. The directory is put between single quotes in a shell
// command, so it must not contain one.
CSmallFileSystem::CSmallFileSystem(std::string directory, std::uint64_t bytes) : m_strDirectory(std::move(directory))
{
    if (::geteuid() != 0)
        return;
    testsupport::MakeDirectories(m_strDirectory);
    m_bMounted = testsupport::RunCommand("mount -t tmpfs -o size=" + std::to_string(bytes) + " harvex-small '" +
                                         m_strDirectory + "' 2>/dev/null") == 0;
}

CSmallFileSystem::~CSmallFileSystem()
{
    if (m_bMounted)
        testsupport::RunCommand("umount -l '" + m_strDirectory + "' 2>/dev/null");
}

// Remounting changes the limit and keeps the files, so a test can fill the file system and then
// make room while the host runs.
bool CSmallFileSystem::Resize(std::uint64_t bytes)
{
    return m_bMounted && testsupport::RunCommand("mount -o remount,size=" + std::to_string(bytes) + " '" +
                                                 m_strDirectory + "' 2>/dev/null") == 0;
}

// Without a mount this reports the file system that holds the directory, not a small one.
std::int64_t CSmallFileSystem::FreeBytes() const
{
    struct statvfs info{};
    if (::statvfs(m_strDirectory.c_str(), &info) != 0)
        return -1;
    // Available blocks are counted in units of f_frsize, not f_bsize.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

// Shortens an ascending list for a failure message: 1, 2, 3, 7, 9, 10 with a limit of 2 becomes
// "1-3, 7, ...". An empty list gives an empty string.
std::string Ranges(const std::vector<std::uint64_t>& sequences, std::size_t limit)
{
    std::ostringstream out;
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < sequences.size();)
    {
        std::size_t j = i;
        while (j + 1 < sequences.size() && sequences[j + 1] == sequences[j] + 1)
            ++j;
        // Checked once another range has been found, so the dots appear only when something is
        // left out.
        if (ranges == limit)
        {
            out << ", ...";
            break;
        }
        out << (ranges == 0 ? "" : ", ") << sequences[i];
        if (j > i)
            out << "-" << sequences[j];
        ++ranges;
        i = j + 1;
    }
    return out.str();
}

}  // namespace reliability
