// harvex-status: shows, for every task of the applied policy, how far collection has got. It
// only reads: the policy file, the registry store (read-only key objects, which never create
// the store) and the task's directories, so it can run beside a running host.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Timestamp.h>
#include <Poco/String.h>

#include "platform/Utf8Arguments.h"
#include "channel/PolicyEnvelope.h"
#include "collect/CollectTesselLog.h"
#include "collect/FileFingerprint.h"
#include "collect/TaskLocation.h"
#include "collect/WritingFileRule.h"
#include "collect/TaskState.h"
#include "platform/FileSystem.h"
#include "platform/NativePath.h"
#include "platform/ReadOnlyFile.h"
#include "platform/RegistryKey.h"
#include "policy/PolicyCheck.h"
#include "policy/PolicyJson.h"
#include "tools/MetricsView.h"

namespace {

// Printed whole on --help, with exit status 0. The exit statuses promised at its end are produced
// by the constants below, the two closing loops of Status and the catch in main, so a change to
// any of these must be carried into this text.
const char* const kUsage =
    "Usage: harvex-status HOSTDIR [--json]\n"
    "       harvex-status HOSTDIR --watch [SECONDS] [--iterations N]\n"
    "Shows, for every task of the policy in HOSTDIR/tavrix/policy.json, how far collection has\n"
    "got: record type, enabled, log directory, the file being written and its size, the read\n"
    "cursor (file and byte position), the bytes of the file being written not yet read, the\n"
    "finished files waiting in the data directory, the \"modified\" mark of the finished files\n"
    "already handed on (an approximate UTC date: the mark counts every month as 30 days) and\n"
    "the finished files whose copy failed and is retried (\"pending\") and what holds the task\n"
    "back, with since when: \"write refused\" (the channel refuses records), \"store failing\",\n"
    "\"waiting for the rotated file\", \"copy pending\" and \"catching up\" (finished files still\n"
    "waiting in the data directory).\n"
    "Then the figures of HOSTDIR/metrics/harvex.prom (per task: lines read, records written,\n"
    "bytes read, lines not uploaded, lines skipped, bytes not yet read, finished files waiting,\n"
    "what holds it back, the last pass) and of HOSTDIR/metrics/tavrix.prom (the channel:\n"
    "records written and refused, spool, forwarding state and lag).\n"
    "Changes nothing; safe while the host runs.\n"
    "\n"
    "  --json             print the same as one JSON object\n"
    "  --watch [SECONDS]  show only the metrics, again every SECONDS (default 2) until Ctrl+C,\n"
    "                     with rates per second from the last two files of different times\n"
    "  --iterations N     with --watch: end after N tables\n"
    "\n"
    "Exit status: 0 on success, 1 when the registry store could not be read for some task, 2\n"
    "when HOSTDIR is not a directory or its policy cannot be read, or on a usage error, 3 when\n"
    "neither 1 nor 2 applies and some task is held back (write refused, store failing, waiting\n"
    "for the rotated file, copy pending; catching up alone is not held back).\n";

// Scripts can depend on these values. When several apply, Status decides the order: a store
// failure outranks a held back task.
constexpr int kExitOk = 0;
constexpr int kExitStoreFailed = 1;
// Also the status of usage errors and of exceptions that reach main, so 2 means that no complete
// report was made, whatever the cause.
constexpr int kExitNoPolicy = 2;
constexpr int kExitHeldBack = 3;


// Returns the exit status rather than ending the process, so main can report and leave in one
// return statement.
int UsageError(const std::string& message)
{
    std::cerr << "harvex-status: " << message << "\nTry 'harvex-status --help'.\n";
    return kExitNoPolicy;
}

// What one element of the policy's "Logs" comes to on this host.
struct TaskStatus
{
    // Accepted rows are filled in completely. Refused ones carry only the task as read and the
    // reason. Unreadable is the default, so a row that gets nothing but an index is already right.
    enum class State { Accepted, Refused, Unreadable };

    unsigned index = 0;
    State state = State::Unreadable;
    std::string reason;
    // StatusOfTask hands this copy to the policy check and puts the values as read back when the
    // task is refused.
    LogTaskConfig task;  // as its collector runs it
    std::string logDirectory;
    std::string dataDirectory;
    std::string registryKey;

    bool writingPresent = false;
    std::uint64_t writingSize = 0;
    std::string writingIdentity;

    // The cursor as stored, for display. The unread bytes are worked out from writingCursor
    // instead, which is picked for the name of the file being written, so the two need not speak
    // of the same file.
    bool cursorPresent = false;
    std::string cursorFile;
    std::uint64_t cursorPosition = 0;
    std::string fileId;

    // Stays false when there is no file being written, no cursor for it, or the file cannot be
    // opened again. The output then shows "-" or null, which keeps "not known" apart from 0 bytes.
    bool unreadKnown = false;
    std::uint64_t unreadBytes = 0;
    bool readsFromStart = false;  // the cursor no longer fits the file: it is read again from 0
    bool newWritingFile = false;  // the name holds another file than the one read: read from its start

    WritingCursor writingCursor;  // where reading stopped in the file being written
    LegacyFingerprint legacy;     // what a key of an earlier version kept of that file

    // Counts only the files that could be opened and measured, so the count and the byte total
    // cover the same files.
    unsigned waitingFiles = 0;
    std::uint64_t waitingBytes = 0;

    bool modifiedPresent = false;
    std::int32_t modified = 0;
    std::vector<std::string> pending;

    // What holds the task back: the reason and since when (seconds since 1970, 0 when unknown).
    struct Hold
    {
        std::string reason;
        std::int64_t since = 0;
        bool blocks = true;  // false for catching up, which is progress, not a hold
    };
    std::vector<Hold> holds;

    // Remarks for the reader, shown as notes below the table or as a JSON array. They do not touch
    // the exit status; only storeFailed and the holds do.
    std::vector<std::string> problems;
    bool storeFailed = false;

    // True as soon as one hold blocks. A task whose sole hold is "catching up" gives false, and so
    // does one without holds.
    bool HeldBack() const
    {
        return std::any_of(holds.begin(), holds.end(), [](const Hold& hold) { return hold.blocks; });
    }
};

// Inverts the coarse timestamp into Y-M-D h:m:s (UTC). The mark counts 365-day years and
// 30-day months and is signed 32-bit with wrap-around, covering mid-1941 to mid-2077; a day
// shown as the 1st may be the 31st of the month before.
std::string CoarseTimestampText(std::int32_t mark)
{
    // All three are whole multiples of a day (365, 30 and 1), which is why the time of day can
    // later be taken from sinceFirst directly, without removing the years first.
    constexpr std::int64_t kYear = 31536000;
    constexpr std::int64_t kMonth = 2592000;
    constexpr std::int64_t kDay = 86400;
    // The wrap puts 1601 to mid-1941 three turns of 2^32 below the signed range.
    const std::int64_t unwrapped = static_cast<std::int64_t>(mark) + 3 * (std::int64_t(1) << 32);
    // Month and day count from 1: the first second of a year is one month and one day in.
    const std::int64_t sinceFirst = unwrapped - kMonth - kDay;
    // Even the lowest mark unwraps to a positive count, so the divisions round down as needed.
    // Mark 0 unwraps to 12884901888; less a month and a day that is 12882223488, or 408 full years
    // (2009), day 179 and 69888 seconds. Day 179 is month 6, day 30, and the result reads
    // "2009-06-30 19:24:48".
    const std::int64_t year = 1601 + sinceFirst / kYear;
    const std::int64_t dayOfYear = sinceFirst % kYear / kDay;
    const std::int64_t seconds = sinceFirst % kDay;
    // Day 360 is 31 December; no real time gives the four after it.
    const std::int64_t month = dayOfYear / 30 + 1 > 12 ? 12 : dayOfYear / 30 + 1;
    // The days left after the full 30-day months. With the month held at 12, day 360 gives 360 -
    // 330 + 1 = 31.
    const std::int64_t day = dayOfYear - (month - 1) * 30 + 1;
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

// On failure it fills error and leaves text alone. An empty file counts as read and gives an empty
// text; whether that is a policy is for ParsePolicyEnvelope to say.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        // Tells a file that is there but cannot be opened from one that was never delivered, since
        // the user has to act differently on each.
        error = PathExists(path) ? "cannot open " + path : path + " does not exist (no policy delivered yet)";
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
    {
        error = "cannot read " + path;
        return false;
    }
    text = content.str();
    return true;
}

// The size and identity of a regular file; false when it cannot be opened.
bool FileFacts(const std::string& path, CReadOnlyFile::Status& status)
{
    // Both facts are asked of the one opened file, not looked up by name twice, so a rename in
    // between cannot mix the size of one file with the identity of another.
    CReadOnlyFile file;
    return file.Open(path) && file.GetStatus(status);
}

// The task's stored state, read as its collector reads it.
void ReadRegistry(TaskStatus& row)
{
    // The true asks for the read-only kind of key. The store path must have been set before this,
    // which Status does ahead of the first task. A Poco exception from here is caught in
    // StatusOfTask.
    RegistryKey key(row.registryKey, true);
    // Gets row.problems to write to, so what the parser has to remark about the stored values ends
    // up among the notes of this task.
    const TaskStateValues values = ParseTaskStateValues(key.values(), row.registryKey, row.problems);
    if (values.cursor.present)
    {
        row.cursorPresent = true;
        row.cursorFile = values.cursor.name;
        row.cursorPosition = values.cursor.position;
    }
    if (values.legacy.present)
        row.fileId = values.legacy.identity;
    row.modifiedPresent = values.mark.hasModified;
    row.modified = values.mark.modified;
    row.pending = values.mark.pending;
    // Chosen by the configured log name. ComputeUnread works from this and from legacy, so it has
    // to run after this method.
    row.writingCursor = WritingCursorOf(values, row.task.LogName);
    row.legacy = values.legacy;
}

// The hold file the collector keeps while the task is held back: "<reason>\t<since>" lines.
void ReadHolds(const std::string& host, TaskStatus& row)
{
    const std::string path = TaskHoldFile(host, row.task.ReportDataTyPe);
    // A missing file is no error: the stream fails to open, the loop does not run and the file
    // adds no holds.
    std::ifstream in(NativePath(path), std::ios::binary);
    for (std::string line; in && std::getline(in, line);)
    {
        // A line needs a reason to count, so empty lines and lines that begin with the tab are
        // passed over. Without a tab the whole line is the reason and the time stays 0, unknown.
        // "store failing\t1700000000" gives the reason "store failing" since 2023-11-14 22:13:20
        // UTC.
        const std::size_t tab = line.find('\t');
        if (line.empty() || tab == 0)
            continue;
        TaskStatus::Hold hold;
        hold.reason = line.substr(0, tab);
        if (tab != std::string::npos)
        {
            try
            {
                // Throws when no number starts the text or when it does not fit 64 bits.
                // Characters after the digits are ignored.
                hold.since = std::stoll(line.substr(tab + 1));
            }
            catch (const std::exception&)
            {
                row.problems.push_back("hold file " + NativePath(path) + ": unreadable time in \"" + line + "\"");
            }
        }
        // Reached after an unreadable time as well: the hold still counts and blocks, only its
        // start is unknown. Dropping it would make a held back task look free.
        row.holds.push_back(hold);
    }
    // These two holds are not taken from the file but worked out from the row, so pending and
    // waitingFiles must be filled in before this method runs. Neither has a known start, hence the
    // 0.
    if (!row.pending.empty())
        row.holds.push_back({"copy pending", 0, true});
    // Marked as not blocking, so that finished files waiting to be read do not by themselves lead
    // to exit status 3.
    if (row.waitingFiles > 0)
        row.holds.push_back({"catching up", 0, false});
}

void ReadFileSystem(TaskStatus& row)
{
    CReadOnlyFile::Status writing;
    // The name is appended directly, so the directory strings have to end in a separator. The same
    // holds for dataDirectory below.
    if (FileFacts(row.logDirectory + row.task.LogName, writing))
    {
        row.writingPresent = true;
        row.writingSize = writing.size;
        row.writingIdentity = writing.identity;
    }
    for (const std::string& name : ListRegularFiles(row.dataDirectory))
    {
        CReadOnlyFile::Status data;
        // The host may be working in this directory at the same time, so a listed file can be gone
        // by now. Such a file is left out of both figures.
        if (!FileFacts(row.dataDirectory + name, data))
            continue;
        ++row.waitingFiles;
        row.waitingBytes += data.size;
    }
}

// Bytes of the file being written that its reader has still to read, by the reader's own rule:
// a file under the name that does not go on from the cursor is read from its start.
void ComputeUnread(TaskStatus& row)
{
    // Needs writingCursor and legacy from ReadRegistry and the size from ReadFileSystem, so it
    // comes after both.
    const WritingCursor& cursor = row.writingCursor;
    if (!row.writingPresent || !cursor.present)
        return;
    CReadOnlyFile file;
    if (!file.Open(row.logDirectory + row.task.LogName))
        return;
    row.unreadKnown = true;
    // The verdict is left to the function that holds the reader's rule instead of comparing sizes
    // here; otherwise this tool could promise something other than what the collector does.
    const bool goesOn = ContinuesWriting(file, row.writingSize, cursor, row.legacy);
    // A key of an earlier version reads its own file again; a new key knows a new file.
    row.readsFromStart = !goesOn && cursor.earlierKey;
    // At most one of the two flags is set, and neither when reading goes on, so the output can
    // name a single cause.
    row.newWritingFile = !goesOn && !cursor.earlierKey;
    // With 1000 bytes in the file and the cursor at 400, 600 are unread if reading goes on and all
    // 1000 if it starts over. The subtraction is unsigned, so it relies on goesOn being true only
    // when the position is not past the size.
    row.unreadBytes = goesOn ? row.writingSize - cursor.position : row.writingSize;
}

// Builds the row for one element that could be read. The order of the calls matters: the checks
// decide whether there is a collector at all, then the registry and the directories supply what
// ComputeUnread and ReadHolds build on. The caller passes the same check object for each task.
TaskStatus StatusOfTask(const std::string& host, unsigned index, const LogTaskConfig& read, CPolicyCheck& check)
{
    TaskStatus row;
    row.index = index;
    row.task = read;
    row.reason = CPolicyCheck::CheckElementIndex(index);
    // The index is judged first, and the task itself only if the index passed. An empty reason
    // means accepted.
    if (row.reason.empty())
        row.reason = check.CheckTask(row.task);
    if (!row.reason.empty())
    {
        row.state = TaskStatus::State::Refused;
        // Puts back the values as the policy gave them, so a refused row shows what was written
        // there, whatever the check did to the copy.
        row.task = read;
        return row;
    }
    row.state = TaskStatus::State::Accepted;
    row.logDirectory = TaskLogDirectory(host, row.task.FileName);
    row.dataDirectory = TaskDataDirectory(host, row.task.FilePath);
    row.registryKey = TaskKeyName(row.task.RegistryLocation);
    try
    {
        ReadRegistry(row);
    }
    catch (const Poco::Exception& error)
    {
        // The row is kept and the steps below still run, so the files and the hold file are
        // reported even when the store cannot be read. storeFailed later turns the exit status
        // into 1.
        row.problems.push_back("registry: " + error.displayText());
        row.storeFailed = true;
    }
    ReadFileSystem(row);
    ComputeUnread(row);
    ReadHolds(host, row);
    return row;
}

std::string Bytes(std::uint64_t count)
{
    return std::to_string(count) + " B";
}

// Seconds since 1970 as Y-M-D h:m:s (UTC). Built from 64-bit microseconds: a time_t may hold
// only 32 bits (i686 Windows) and would turn a time after 2038 into one before 1970. Times
// outside 1601 to 9999 come from a damaged hold file and are shown at the nearest end.
std::string UtcText(std::int64_t seconds)
{
    const std::int64_t earliest = -11644473600;  // 1601-01-01 00:00:00
    const std::int64_t latest = 253402300799;    // 9999-12-31 23:59:59
    // Clamping must come before the multiplication: a number from the hold file can be as large as
    // 64 bits allow and would overflow when turned into microseconds. The latest time kept gives
    // about 2.5e17, far inside the range.
    const std::int64_t clamped = std::min(std::max(seconds, earliest), latest);
    return Poco::DateTimeFormatter::format(Poco::Timestamp(clamped * Poco::Timestamp::resolution()),
                                           "%Y-%m-%d %H:%M:%S");
}

// "reason since Y-M-D h:m:s" (UTC) for each hold, "-" when nothing holds the task.
std::string HoldsText(const TaskStatus& row)
{
    std::vector<std::string> parts;
    // A since of 0 means unknown and prints the reason alone, as in "store failing since
    // 2023-11-14 22:13:20, catching up".
    for (const TaskStatus::Hold& hold : row.holds)
        parts.push_back(hold.since == 0 ? hold.reason : hold.reason + " since " + UtcText(hold.since));
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text.empty() ? "-" : text;
}

// An empty list gives an empty text; the caller puts "-" in its place.
std::string Joined(const std::vector<std::string>& names, const char* separator)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : separator) + name;
    return text;
}

// Goes over the rows twice, since no line can be padded before the widest cell of each column is
// known.
void PrintTable(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
    {
        // Grows to the longest row so far, so rows of different lengths are allowed.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows)
    {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
        {
            line += row[i];
            // Pads to the column width plus two blanks: a cell of 4 in a column of 7 gets 5. The
            // last cell gets none, so lines do not end in blanks.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << "\n";
    }
}

void PrintText(const std::string& host, const PolicyEnvelope& policy, const std::vector<TaskStatus>& rows)
{
    std::cout << "host " << host << ", policy id " << policy.id << " version " << policy.version << "\n";
    if (rows.empty())
    {
        std::cout << "the policy has no tasks\n";
        return;
    }
    // The rows pushed below must keep the number and order of these columns, the short forms for
    // unreadable and refused tasks included, because cells are matched to headings by position
    // alone.
    std::vector<std::vector<std::string>> table = {{"TASK", "TYPE", "ENABLED", "LOG DIRECTORY", "WRITING", "SIZE",
                                                    "CURSOR", "POSITION", "UNREAD", "WAITING", "WAITING SIZE",
                                                    "MODIFIED (UTC, APPROX.)", "PENDING", "HELD BACK (UTC)"}};
    // Gathered while the table is built and printed after it, so that long messages neither widen
    // a column nor break up the rows.
    std::vector<std::string> notes;
    for (const TaskStatus& row : rows)
    {
        const std::string index = std::to_string(row.index);
        if (row.state == TaskStatus::State::Unreadable)
        {
            table.push_back({index, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-"});
            notes.push_back("task " + index + ": unreadable element, no collector");
            continue;
        }
        const std::string enabled = row.task.Enable ? "yes" : "no";
        if (row.state == TaskStatus::State::Refused)
        {
            table.push_back({index, row.task.ReportDataTyPe, enabled, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-"});
            notes.push_back("task " + index + ": refused, no collector: " + row.reason);
            continue;
        }
        std::string unread = "-";
        // The words in brackets say why the figure covers the whole file rather than the part
        // behind the cursor.
        if (row.unreadKnown)
            unread = Bytes(row.unreadBytes) + (row.readsFromStart   ? " (read again from 0)"
                                               : row.newWritingFile ? " (new file)"
                                                                    : "");
        table.push_back({index,
                         row.task.ReportDataTyPe,
                         enabled,
                         NativePath(row.logDirectory),
                         row.task.LogName,
                         row.writingPresent ? Bytes(row.writingSize) : "missing",
                         row.cursorPresent ? row.cursorFile : "-",
                         row.cursorPresent ? std::to_string(row.cursorPosition) : "-",
                         unread,
                         std::to_string(row.waitingFiles),
                         Bytes(row.waitingBytes),
                         row.modifiedPresent ? CoarseTimestampText(row.modified) : "-",
                         row.pending.empty() ? "-" : Joined(row.pending, ","),
                         HoldsText(row)});
        for (const std::string& problem : row.problems)
            notes.push_back("task " + index + ": " + problem);
    }
    PrintTable(table);
    for (const std::string& note : notes)
        std::cout << note << "\n";
}

// A file that is not there becomes null. One that is there but has a problem still gives an
// object, with the problem beside whatever samples were read.
Json::Value MetricsJson(const MetricsReading& reading)
{
    if (!reading.present)
        return Json::Value();
    Json::Value samples(Json::arrayValue);
    for (const PrometheusSample& sample : reading.samples)
    {
        Json::Value entry(Json::objectValue);
        entry["name"] = sample.name;
        // Set even when the sample has no labels, so a consumer finds an empty object there and
        // not a missing key.
        entry["labels"] = Json::Value(Json::objectValue);
        for (const auto& label : sample.labels)
            entry["labels"][label.first] = label.second;
        entry["value"] = sample.value;
        samples.append(entry);
    }
    Json::Value value(Json::objectValue);
    value["time"] = Json::Int64(reading.time);
    value["problem"] = reading.problem.empty() ? Json::Value() : Json::Value(reading.problem);
    value["samples"] = samples;
    return value;
}

// Carries the same facts as the text form, but with plain numbers for sizes and times, and null
// where the table shows "-" or "missing". It reads the two metrics files itself, while the text
// form leaves that to Status.
void PrintJson(const std::string& host, const std::string& policyFile, const PolicyEnvelope& policy,
               const std::vector<TaskStatus>& rows)
{
    Json::Value root(Json::objectValue);
    root["host"] = host;
    root["policy"]["file"] = policyFile;
    root["policy"]["id"] = policy.id;
    root["policy"]["version"] = policy.version;
    // Made an array up front, so a policy without tasks prints an empty list instead of leaving
    // the key out.
    root["tasks"] = Json::Value(Json::arrayValue);
    root["metrics"]["module"] = MetricsJson(ReadMetricsFile(ModuleMetricsFile(host)));
    root["metrics"]["channel"] = MetricsJson(ReadMetricsFile(ChannelMetricsFile(host)));
    for (const TaskStatus& row : rows)
    {
        Json::Value task(Json::objectValue);
        task["index"] = row.index;
        if (row.state == TaskStatus::State::Unreadable)
        {
            task["state"] = "unreadable";
            root["tasks"].append(task);
            continue;
        }
        task["type"] = row.task.ReportDataTyPe;
        task["enabled"] = row.task.Enable;
        if (row.state == TaskStatus::State::Refused)
        {
            task["state"] = "refused";
            task["reason"] = row.reason;
            root["tasks"].append(task);
            continue;
        }
        task["state"] = "accepted";
        task["logDirectory"] = NativePath(row.logDirectory);
        task["dataDirectory"] = NativePath(row.dataDirectory);
        task["registryKey"] = row.registryKey;
        task["writing"]["name"] = row.task.LogName;
        // Null says that the file is not there; 0 says that it is there and empty.
        task["writing"]["size"] = row.writingPresent ? Json::Value(Json::UInt64(row.writingSize)) : Json::Value();
        if (row.cursorPresent)
        {
            task["cursor"]["file"] = row.cursorFile;
            task["cursor"]["position"] = Json::UInt64(row.cursorPosition);
        }
        else
        {
            task["cursor"] = Json::Value();
        }
        task["unreadBytes"] = row.unreadKnown ? Json::Value(Json::UInt64(row.unreadBytes)) : Json::Value();
        task["readsFromStart"] = row.readsFromStart;
        task["newWritingFile"] = row.newWritingFile;
        task["waiting"]["files"] = row.waitingFiles;
        task["waiting"]["bytes"] = Json::UInt64(row.waitingBytes);
        if (row.modifiedPresent)
        {
            task["modified"]["value"] = row.modified;
            task["modified"]["approximateUtc"] = CoarseTimestampText(row.modified);
        }
        else
        {
            task["modified"] = Json::Value();
        }
        task["pending"] = Json::Value(Json::arrayValue);
        for (const std::string& name : row.pending)
            task["pending"].append(name);
        // The same test that leads to exit status 3, so the output and the status agree on what
        // counts as held back.
        task["heldBack"] = row.HeldBack();
        task["holds"] = Json::Value(Json::arrayValue);
        for (const TaskStatus::Hold& hold : row.holds)
        {
            Json::Value entry(Json::objectValue);
            entry["reason"] = hold.reason;
            entry["since"] = hold.since == 0 ? Json::Value() : Json::Value(Json::Int64(hold.since));
            entry["holdsBack"] = hold.blocks;
            task["holds"].append(entry);
        }
        task["problems"] = Json::Value(Json::arrayValue);
        for (const std::string& problem : row.problems)
            task["problems"].append(problem);
        root["tasks"].append(task);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    writer["emitUTF8"] = true;
    std::cout << Json::writeString(writer, root) << "\n";
}

// Makes one complete report: finds the policy, builds a row for each of its elements, prints the
// rows with the metrics, and draws the exit status from the rows. Nothing goes to standard output
// until the policy has been read. The host is taken by value because it is trimmed below.
int Status(std::string host, bool json)
{
    if (!IsDirectory(host))
    {
        std::cerr << "harvex-status: " << host << " is not a directory\n";
        return kExitNoPolicy;
    }
    // The host directory has no trailing separator: every path is built by appending to it.
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();

    // What the channel last delivered; before any delivery, the policy waiting for it.
    std::string policyFile = host + "/tavrix/out/policy.delivered.json";
    if (!PathExists(policyFile))
        policyFile = host + "/tavrix/policy.json";
    std::string text;
    std::string error;
    PolicyEnvelope policy;
    if (!ReadWholeFile(policyFile, text, error))
    {
        std::cerr << "harvex-status: " << error << "\n";
        return kExitNoPolicy;
    }
    if (!ParsePolicyEnvelope(text, policy, error))
    {
        std::cerr << "harvex-status: " << policyFile << " cannot be read: " << error << "\n";
        return kExitNoPolicy;
    }

    // Must come before the first StatusOfTask, whose registry key is read from this store.
    SetRegistryStorePath(host + "/registry.db");
    std::vector<TaskStatus> rows;
    CPolicyCheck check;
    try
    {
        ReadPolicyTasks(policy.content, [&](unsigned index, const LogTaskConfig* task) {
            // A null task stands for an element that could not be read. It still gets a row with
            // its index, so the output accounts for it.
            if (task == nullptr)
            {
                TaskStatus row;
                row.index = index;
                rows.push_back(row);
                return;
            }
            rows.push_back(StatusOfTask(host, index, *task, check));
        });
    }
    catch (const Json::Exception&)
    {
        // A top level that is neither an object nor null: the module runs no task either.
    }

    if (json)
    {
        PrintJson(host, policyFile, policy, rows);
    }
    else
    {
        PrintText(host, policy, rows);
        // The two null pointers stand for earlier readings. A single run has none, so there is
        // nothing to work out rates from.
        std::cout << "\n"
                  << MetricsTables(ReadMetricsFile(ModuleMetricsFile(host)),
                                   ReadMetricsFile(ChannelMetricsFile(host)), nullptr, nullptr);
    }
    // Two loops, not one: every row is searched for a store failure before any hold counts. With
    // task 0 held back and task 1 failing on the store, the result is 1; a single loop would have
    // returned 3.
    for (const TaskStatus& row : rows)
        if (row.storeFailed)
            return kExitStoreFailed;
    for (const TaskStatus& row : rows)
        if (row.HeldBack())
            return kExitHeldBack;
    return kExitOk;
}

// The live table: the metrics again every `seconds` until Ctrl+C (or `iterations` tables).
int Watch(std::string host, unsigned seconds, long iterations)
{
    if (!IsDirectory(host))
    {
        std::cerr << "harvex-status: " << host << " is not a directory\n";
        return kExitNoPolicy;
    }
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    // For each file, "last" is the reading of the previous round and "earlier" the latest one with
    // another time stamp. If the rounds see times 100, 100, 102, 102, earlier becomes the reading
    // of 100 in the third round and remains it in the fourth, so the rates still span two seconds
    // instead of comparing a file with itself.
    MetricsReading earlierModule;
    MetricsReading earlierChannel;
    MetricsReading lastModule;
    MetricsReading lastChannel;
    // A negative count runs until the process is stopped.
    for (long shown = 0; iterations < 0 || shown < iterations; ++shown)
    {
        // Waits before each table but the first, so the first appears at once and no wait follows
        // the last: three tables take two waits.
        if (shown > 0)
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        MetricsReading module = ReadMetricsFile(ModuleMetricsFile(host));
        MetricsReading channel = ReadMetricsFile(ChannelMetricsFile(host));
        // Rates come from the last reading of another write, not the one a moment ago.
        if (lastModule.present && lastModule.time != module.time)
            earlierModule = lastModule;
        if (lastChannel.present && lastChannel.time != channel.time)
            earlierChannel = lastChannel;
        // Home and clear, as top does.
        std::cout << "\x1b[H\x1b[2J" << "harvex-status " << host << ", every " << seconds
                  << " s (Ctrl+C ends)\n\n"
                  << MetricsTables(module, channel, &earlierModule, &earlierChannel) << std::flush;
        // Only after printing, as moving empties the two readings that the tables are made from.
        lastModule = std::move(module);
        lastChannel = std::move(channel);
    }
    return kExitOk;
}

// A whole decimal number from `text` within [low, high]; false when it is none.
bool WholeNumber(const std::string& text, long low, long high, long& value)
{
    // Digits alone are accepted, so signs and blanks are refused and a negative number cannot come
    // in. At most nine digits fit even a 32-bit long, so strtol cannot overflow.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    // A number out of range has already been written to value by now, so callers must not use it
    // after a false.
    return value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv)
{
    // argv points into what this object provides from here on, so it has to live until main ends.
    CUtf8Arguments arguments(argc, argv);
    argc = arguments.Count();
    argv = arguments.Values();
    std::string host;
    bool json = false;
    bool watch = false;
    long seconds = 2;
    // Negative means not given. WholeNumber cannot produce such a value, so the later test for a
    // missing --watch can rely on it.
    long iterations = -1;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << kUsage;
            return kExitOk;
        }
        if (arg == "--json")
            json = true;
        else if (arg == "--watch")
        {
            watch = true;
            long value = 0;
            // The seconds are optional, so the next word is taken only if it is a number in range;
            // in "--watch DIR" it is left for the next turn as the host. Zero is let through here
            // just to get its own message, as it would otherwise be taken for a directory name.
            if (i + 1 < argc && WholeNumber(argv[i + 1], 0, 86400, value))
            {
                if (value == 0)
                    return UsageError("--watch takes 1 to 86400 seconds");
                seconds = value;
                ++i;
            }
        }
        else if (arg == "--iterations")
        {
            if (i + 1 >= argc || !WholeNumber(argv[i + 1], 1, 1000000000, iterations))
                return UsageError("--iterations takes a number of tables, 1 or more");
            ++i;
        }
        else if (!arg.empty() && arg[0] == '-')
            return UsageError("unknown option '" + arg + "'");
        else if (host.empty())
            host = arg;
        else
            return UsageError("more than one HOSTDIR given");
    }
    if (host.empty())
        return UsageError("no HOSTDIR given");
    // These checks wait until all words are read, so the options may come in any order and on
    // either side of HOSTDIR.
    if (iterations >= 0 && !watch)
        return UsageError("--iterations goes with --watch");
    if (watch && json)
        return UsageError("--watch and --json cannot go together");
    try
    {
        if (watch)
            return Watch(host, static_cast<unsigned>(seconds), iterations);
        return Status(host, json);
    }
    catch (const std::exception& e)
    {
        // Catches what the calls below let through, Poco exceptions included since they derive
        // from std::exception, and turns it into a message and status 2 instead of an abnormal
        // end.
        std::cerr << "harvex-status: " << e.what() << "\n";
        return kExitNoPolicy;
    }
}
