/*
 * Runs the harvex-status program as a separate process against a host directory built in a
 * temporary folder, and checks its text, its JSON and its exit status. The fixture writes the
 * policy, log and data files and registry values through the same store classes the program's
 * results depend on, then a test may change one part before the run. The expected exit statuses
 * are 0 for a normal result, 1 for a store failure, 2 for bad arguments, host or policy, and 3
 * when a task is held back. Tables are compared with their blanks squashed, so column widths are
 * free to change. The rate calculation is tested without a process, by handing metrics readings
 * straight to the table function.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <Poco/DateTime.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/RegistryBaseKey.h"
#include "collect/CollectTesselLog.h"
#include "collect/FileFingerprint.h"
#include "collect/TailHash.h"
#include "collect/TaskMetrics.h"
#include "tools/MetricsView.h"
#include "platform/NativePath.h"
#include "platform/ReadOnlyFile.h"
#include "platform/RegistryKey.h"
#include "support/TestSupport.h"

namespace {

using testsupport::WriteFile;

// Run passes one command string, so a path has to be quoted here before it is joined with options.
std::string Quote(const std::string& text)
{
    return testsupport::ShellQuote(text);
}

// The location carries its own leading backslash, as in "\\fw", so the two parts are joined with
// nothing between them.
std::string KeyOf(const std::string& location)
{
    return std::string(kRegistryBaseKey) + location;
}

// Builds the mark the way a saved one is built, from a calendar time taken as UTC. Tests store the
// result under "modified" and expect the program to turn it back into a date.
std::int32_t MarkOf(int year, int month, int day, int hour, int minute, int second)
{
    // Whole seconds from the 64-bit microseconds: a 32-bit time_t would wrap after 2038.
    const Poco::Timestamp time = Poco::DateTime(year, month, day, hour, minute, second).timestamp();
    // The times given have no fraction of a second, so the division is exact, also for times
    // before 1970 where the count is negative.
    return CoarseTimestamp(time.epochMicroseconds() / Poco::Timestamp::resolution());
}

// Gives the identity text that is stored as "fileid" or "wfileid". The file must already be on
// disk: when it cannot be opened or queried the result is an empty string, not a test failure.
std::string Identity(const std::string& path)
{
    CReadOnlyFile file;
    CReadOnlyFile::Status status;
    if (!file.Open(path) || !file.GetStatus(status))
        return "";
    return status.identity;
}

// Every entry under a directory with its size and last-write time.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    // A work list instead of recursion: directories found on the way are added and visited later.
    // The root itself gets no entry, only what lies below it.
    std::vector<std::string> pending = {root};
    while (!pending.empty())
    {
        // A copy, because pop_back destroys the element and push_back in the loop below may move
        // the others.
        const std::string directory = pending.back();
        pending.pop_back();
        for (Poco::DirectoryIterator it(directory), end; it != end; ++it)
        {
            const bool isDirectory = it->isDirectory();
            // A file's entry is its size, "@" and its last write in microseconds, so a rewrite
            // with equal length still shows up. A directory is only "dir": its own time is not
            // compared, but an entry added or removed inside it changes the map.
            entries[it->path()] = isDirectory ? "dir" : std::to_string(it->getSize()) + "@" +
                                                          std::to_string(it->getLastModified().epochMicroseconds());
            if (isDirectory)
                pending.push_back(it->path());
        }
    }
    return entries;
}

// Reduces each run of blanks to one space and drops those at both ends, so "0   fw  yes " becomes
// "0 fw yes". A blank line becomes an empty string, which keeps its place in a list of expected
// lines.
std::string SquashBlanks(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    std::string squashed;
    while (in >> word)
        squashed += (squashed.empty() ? "" : " ") + word;
    return squashed;
}

// A host directory laid out by hand: a policy of five elements, the registry values of three
// tasks and their files.
//   0 fw   cursor inside the file being written (25 bytes), two files waiting, two pending
//   1 av   cursor on a data file, at a position past 4 GiB; no file being written
//   2      an unreadable element
//   3 bad  refused: FilePath without a leading separator
//   4 big  cursor past the end of the file being written, which is then read again from 0
class HarvexStatusTest : public ::testing::Test
{
protected:
    // Puts files in place before the registry values, since one value is the identity of a file
    // just written. May be called again in the same test: it writes its own files and values anew
    // but removes nothing, so extra files or values from an earlier round stay unless the test
    // clears them.
    void LayOut()
    {
        testsupport::MakeDirectories(m_host.file("tavrix"));
        // The paths are spelled in different ways on purpose: fw uses backslashes and no separator
        // at the end, av and big use slashes with one. In the raw string "\\data" is JSON for a
        // single backslash. The bare 7 is valid JSON but not an object, which makes element 2
        // unreadable without spoiling the others.
        WriteFile(m_host.file("tavrix/policy.json"), R"({"id": 4, "version": 12, "content": {"Logs": [
  {"ReportDataTyPe": "fw", "Enable": "1", "FileName": "fw", "FilePath": "\\data\\fw", "LogName": "current.log",
   "Mobilesize": "1", "RegistryLocation": "\\fw", "Matchrule": "fw_*.log"},
  {"ReportDataTyPe": "av", "Enable": "0", "FileName": "av", "FilePath": "/data/av/", "LogName": "now.log",
   "RegistryLocation": "\\av"},
  7,
  {"ReportDataTyPe": "bad", "Enable": "1", "FileName": "b", "FilePath": "data", "LogName": "b.log", "Mobilesize": "1"},
  {"ReportDataTyPe": "big", "Enable": "1", "FileName": "big", "FilePath": "/data/big/", "LogName": "big.log",
   "Mobilesize": "1", "RegistryLocation": "\\big"}
]}})");
        testsupport::MakeDirectories(m_host.file("log/fw"));
        testsupport::MakeDirectories(m_host.file("data/fw"));
        testsupport::MakeDirectories(m_host.file("log/big"));
        WriteFile(m_host.file("log/fw/current.log"), "0123456789abcdefghijklmn\n");
        // Three bytes here and five in the next file make the 2 files and 8 bytes expected as
        // waiting.
        WriteFile(m_host.file("data/fw/fw_1.log"), "abc");
        WriteFile(m_host.file("data/fw/fw_2.log"), "defgh");
        // Ten bytes, one fewer than the position 11 stored for big below, so that cursor lies past
        // the end.
        WriteFile(m_host.file("log/big/big.log"), "0123456789");

        // Has to come before the first RegistryKey, so that the keys below land in this host's own
        // store.
        SetRegistryStorePath(m_host.file("registry.db"));
        RegistryKey fw(KeyOf("\\fw"), false);
        // Differs from current.log on disk only in case. The tests still expect 15 unread bytes of
        // the file being written, so the names must be matched without regard to case, while the
        // output shows the stored spelling.
        fw.setString("filename", "CURRENT.log");
        fw.setInt("pos", 10);
        fw.setInt("poshigh", 0);
        fw.setInt("readtime", 5);
        // Read from the file written above, so the cursor belongs to the file now under the name.
        // With another identity the file counts as replaced and is unread from 0.
        fw.setString("fileid", Identity(m_host.file("log/fw/current.log")));
        // What an earlier version kept: the hash of the bytes before the position.
        fw.setInt("fphash", static_cast<int>(TailHash("0123456789")));
        fw.setInt("modified", MarkOf(2024, 1, 2, 3, 4, 5));
        // The two names are kept in one value, parted by "/". The text output shows them with a
        // comma and the JSON as an array of two.
        fw.setString("pending", "fw_3.log/fw_4.log");
        RegistryKey av(KeyOf("\\av"), false);
        av.setString("filename", "av_1.log");
        // The position is stored as two 32-bit halves, and the low one must be read as unsigned.
        // Here -1 is 4294967295, and the high half 1 adds 4294967296, which gives 8589934591. Sign
        // extension would give 4294967295 instead.
        av.setInt("pos", -1);
        av.setInt("poshigh", 1);
        RegistryKey big(KeyOf("\\big"), false);
        big.setString("filename", "big.log");
        big.setInt("pos", 11);
        big.setInt("modified", MarkOf(2024, 12, 31, 23, 59, 59));
        // The store stays open here, as a running host keeps it.
    }

    // Runs before the fixture's members are destroyed, so the store path is cleared while the
    // temporary directory still exists.
    void TearDown() override { SetRegistryStorePath(""); }

    // Runs the program and returns its exit status. The arguments go into the command unchanged:
    // callers quote paths themselves, which also lets them append "2>&1" to get error messages
    // into the output.
    int Run(const std::string& args, std::string* output) const
    {
        return testsupport::RunCommand(Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-status")) + " " + args, output);
    }

    // googletest builds a new fixture object for each test, so no test sees the files or the store
    // of another.
    testsupport::TempDir m_host;
};

// Compares the whole output line by line, so an added, missing or reordered line fails too. The
// path is passed with a slash at its end, and the first line must show the host without it.
TEST_F(HarvexStatusTest, PrintsOneRowPerTask)
{
    LayOut();
    std::string output;
    // fw has copies pending: held back.
    ASSERT_EQ(Run(Quote(m_host.path() + "/"), &output), 3) << output;

    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(SquashBlanks(line));
    const std::string host = m_host.path();
    // Directories are shown in the system's form ("\\" on Windows).
    const auto directory = [&](const char* task) { return NativePath(host + "/log/" + task + "/"); };
    // Missing values are part of what is checked: a cell without a value shows "-", a file that is
    // not there shows "missing", and a count of nothing shows 0. The refused task keeps its type
    // and enabled flag, the unreadable one only its index, and the reasons follow below the table.
    const std::vector<std::string> expected = {
        "host " + host + ", policy id 4 version 12",
        "TASK TYPE ENABLED LOG DIRECTORY WRITING SIZE CURSOR POSITION UNREAD WAITING WAITING SIZE "
        "MODIFIED (UTC, APPROX.) PENDING HELD BACK (UTC)",
        "0 fw yes " + directory("fw") + " current.log 25 B CURRENT.log 10 15 B 2 8 B 2024-01-02 03:04:05 fw_3.log,fw_4.log "
        "copy pending, catching up",
        "1 av no " + directory("av") + " now.log missing av_1.log 8589934591 - 0 0 B - - -",
        "2 - - - - - - - - - - - - -",
        "3 bad yes - - - - - - - - - - -",
        "4 big yes " + directory("big") + " big.log 10 B big.log 11 10 B (read again from 0) 0 0 B 2024-12-31 23:59:59 - -",
        "task 2: unreadable element, no collector",
        "task 3: refused, no collector: FilePath must begin with a path separator",
        "",
        "module metrics: none yet (metrics/harvex.prom is written every 10 s while the host runs)",
        "channel metrics: none yet (metrics/tavrix.prom)",
    };
    EXPECT_EQ(lines, expected) << output;
}

// Covers the same laid-out host as the table test, but also fields the table has no column for,
// such as the data directory, the registry key and the raw mark. Exit status 3 is expected with
// JSON as well.
TEST_F(HarvexStatusTest, PrintsTheSameAsJson)
{
    LayOut();
    std::string output;
    ASSERT_EQ(Run(Quote(m_host.path()) + " --json", &output), 3) << output;
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(output, root)) << output;

    EXPECT_EQ(root["host"].asString(), m_host.path());
    EXPECT_EQ(root["policy"]["id"].asInt(), 4);
    EXPECT_EQ(root["policy"]["version"].asInt(), 12);
    const Json::Value& tasks = root["tasks"];
    // Elements that give no collector keep their place in the array, so an index here is the index
    // in the policy.
    ASSERT_EQ(tasks.size(), 5u) << output;

    const Json::Value& fw = tasks[0];
    EXPECT_EQ(fw["state"].asString(), "accepted");
    EXPECT_EQ(fw["type"].asString(), "fw");
    EXPECT_TRUE(fw["enabled"].asBool());
    EXPECT_EQ(fw["logDirectory"].asString(), NativePath(m_host.path() + "/log/fw/"));
    EXPECT_EQ(fw["dataDirectory"].asString(), NativePath(m_host.path() + "/data/fw/"));
    EXPECT_EQ(fw["registryKey"].asString(), KeyOf("\\fw"));
    EXPECT_EQ(fw["writing"]["name"].asString(), "current.log");
    EXPECT_EQ(fw["writing"]["size"].asUInt64(), 25u);
    EXPECT_EQ(fw["cursor"]["file"].asString(), "CURRENT.log");
    EXPECT_EQ(fw["cursor"]["position"].asUInt64(), 10u);
    // 25 bytes in the file less the position 10.
    EXPECT_EQ(fw["unreadBytes"].asUInt64(), 15u);
    EXPECT_FALSE(fw["readsFromStart"].asBool());
    EXPECT_EQ(fw["waiting"]["files"].asUInt(), 2u);
    EXPECT_EQ(fw["waiting"]["bytes"].asUInt64(), 8u);
    // A literal, not a call of MarkOf: the mark was stored through CoarseTimestamp, so a change in
    // that function would alter both sides of a computed comparison and go unnoticed.
    EXPECT_EQ(fw["modified"]["value"].asInt(), 457601957);
    EXPECT_EQ(fw["modified"]["approximateUtc"].asString(), "2024-01-02 03:04:05");
    ASSERT_EQ(fw["pending"].size(), 2u);
    EXPECT_EQ(fw["pending"][0].asString(), "fw_3.log");
    EXPECT_EQ(fw["pending"][1].asString(), "fw_4.log");
    EXPECT_EQ(fw["problems"].size(), 0u);
    EXPECT_TRUE(fw["heldBack"].asBool());
    ASSERT_EQ(fw["holds"].size(), 2u);
    EXPECT_EQ(fw["holds"][0]["reason"].asString(), "copy pending");
    EXPECT_EQ(fw["holds"][1]["reason"].asString(), "catching up");
    // Catching up is listed among the holds but does not hold the task back. The status 3 here
    // comes from the pending copies alone.
    EXPECT_FALSE(fw["holds"][1]["holdsBack"].asBool());

    const Json::Value& av = tasks[1];
    EXPECT_FALSE(av["enabled"].asBool());
    // Neither now.log nor av_1.log is laid out, so the size and the unread bytes must be null. A 0
    // would claim an empty file or nothing left to read.
    EXPECT_TRUE(av["writing"]["size"].isNull());
    EXPECT_EQ(av["cursor"]["position"].asUInt64(), 8589934591u);
    EXPECT_TRUE(av["unreadBytes"].isNull());
    EXPECT_TRUE(av["modified"].isNull());
    EXPECT_EQ(av["waiting"]["files"].asUInt(), 0u);

    EXPECT_EQ(tasks[2]["index"].asUInt(), 2u);
    EXPECT_EQ(tasks[2]["state"].asString(), "unreadable");
    EXPECT_EQ(tasks[3]["state"].asString(), "refused");
    EXPECT_EQ(tasks[3]["reason"].asString(), "FilePath must begin with a path separator");

    const Json::Value& big = tasks[4];
    EXPECT_TRUE(big["readsFromStart"].asBool());
    // The whole file counts, 10 bytes. Taking the position 11 from the size in unsigned arithmetic
    // would wrap to a huge number.
    EXPECT_EQ(big["unreadBytes"].asUInt64(), 10u);
}

// The file being written was replaced since the cursor was saved: its reader starts over.
TEST_F(HarvexStatusTest, CountsAReplacedFileAsUnreadFromItsStart)
{
    LayOut();
    // Only the identity changes. Name and position still fit the file, so the identity alone has
    // to turn the 15 unread bytes into the full 25.
    RegistryKey(KeyOf("\\fw"), false).setString("fileid", "0:1");
    std::string output;
    ASSERT_EQ(Run(Quote(m_host.path()) + " --json", &output), 3) << output;
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(output, root)) << output;
    EXPECT_TRUE(root["tasks"][0]["readsFromStart"].asBool());
    EXPECT_EQ(root["tasks"][0]["unreadBytes"].asUInt64(), 25u);
}

// Sends marks through the store and the program and checks the date shown. The mark does not hold
// every date exactly: 31 January 2024 comes back as 1 February with the time of day kept, while 31
// December and 30 April come back unchanged.
TEST_F(HarvexStatusTest, ShowsTheModifiedMarkAsAnApproximateDate)
{
    struct Row
    {
        const char* name;
        std::int32_t mark;
        const char* shown;
    };
    const std::vector<Row> rows = {
        {"a day inside a month", MarkOf(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"},
        {"the first second of a year", MarkOf(1970, 1, 1, 0, 0, 0), "1970-01-01 00:00:00"},
        {"31 December", MarkOf(2024, 12, 31, 23, 59, 59), "2024-12-31 23:59:59"},
        {"the 30th of a month", MarkOf(2023, 4, 30, 12, 0, 0), "2023-04-30 12:00:00"},
        {"the 31st of a month reads as the 1st of the next", MarkOf(2024, 1, 31, 10, 0, 0), "2024-02-01 10:00:00"},
        {"early in the range, a negative mark", MarkOf(1942, 3, 4, 5, 6, 7), "1942-03-04 05:06:07"},
        {"late in the range", MarkOf(2077, 6, 30, 23, 0, 0), "2077-06-30 23:00:00"},
    };
    // Once is enough for all rows, because only the "modified" value differs between them and it
    // is overwritten each time.
    LayOut();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RegistryKey(KeyOf("\\fw"), false).setInt("modified", row.mark);
        std::string output;
        // 3: the laid-out fw task has copies pending.
        ASSERT_EQ(Run(Quote(m_host.path()) + " --json", &output), 3) << output;
        Json::Value root;
        ASSERT_TRUE(Json::Reader().parse(output, root)) << output;
        // The raw value must come back as stored, negative marks included, even where the date
        // derived from it is only near.
        EXPECT_EQ(root["tasks"][0]["modified"]["value"].asInt(), row.mark);
        EXPECT_EQ(root["tasks"][0]["modified"]["approximateUtc"].asString(), row.shown);
    }
}

// Read-only: with or without a store, the host directory is as it was, and no store is made.
TEST_F(HarvexStatusTest, ChangesNothingInTheHostDirectory)
{
    for (const bool withStore : {false, true})
    {
        SCOPED_TRACE(withStore ? "with a store" : "without a store");
        testsupport::TempDir host;
        testsupport::MakeDirectories(host.file("tavrix"));
        testsupport::MakeDirectories(host.file("log/fw"));
        WriteFile(host.file("log/fw/current.log"), "line\n");
        WriteFile(host.file("tavrix/policy.json"),
                  R"({"id": 1, "version": 1, "content": {"Logs": [{"ReportDataTyPe": "fw", "Enable": "1",)"
                  R"( "FileName": "fw", "FilePath": "/data/fw/", "LogName": "current.log", "Mobilesize": "1",)"
                  R"( "RegistryLocation": "\\fw"}]}})");
        if (withStore)
        {
            SetRegistryStorePath(host.file("registry.db"));
            RegistryKey(KeyOf("\\fw"), false).setInt("modified", 1);
            // Closes the connection: nothing of the store's log is left open.
            SetRegistryStorePath("");
        }
        // Taken after the store is closed, since closing it may itself still write files. Any
        // difference found later then comes from the run.
        const auto before = Snapshot(host.path());
        std::string output;
        EXPECT_EQ(Run(Quote(host.path()), &output), 0) << output;
        EXPECT_NE(SquashBlanks(output).find("0 fw yes"), std::string::npos) << output;
        EXPECT_EQ(Snapshot(host.path()), before);
        EXPECT_EQ(Poco::File(host.file("registry.db")).exists(), withStore);
    }
}

// Checks the exit status and part of the message for each way the run can fail. Status 2 stands
// for a host directory or policy that cannot be used, status 1 for a store that cannot be read.
TEST_F(HarvexStatusTest, FailsWithoutAHostDirectoryOrAPolicy)
{
    struct Row
    {
        const char* name;
        const char* policy;  // null: no policy file
        const char* store;   // null: no store file
        int exitCode;
        const char* message;
    };
    // A named string, because the row below keeps only its c_str() pointer and the text must live
    // as long as the rows. Brackets nested this deep must end in an ordinary error message, not in
    // a crash from recursion in the parser.
    const std::string deep =
        R"({"id": 1, "version": 1, "content": {"Logs": )" + std::string(100000, '[') + std::string(100000, ']') + "}}";
    const std::vector<Row> rows = {
        {"no policy delivered", nullptr, nullptr, 2, "does not exist"},
        {"policy nested 100,000 deep", deep.c_str(), nullptr, 2, "cannot be read: not valid JSON"},
        {"policy not an envelope", R"({"Logs": []})", nullptr, 2, "\"id\" is missing"},
        {"policy not JSON", "{", nullptr, 2, "not valid JSON"},
        {"store not a database", R"({"id": 1, "version": 1, "content": {"Logs": [{"ReportDataTyPe": "t"}]}})",
         "not a database", 1, "registry: "},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        testsupport::TempDir host;
        if (row.policy != nullptr)
        {
            testsupport::MakeDirectories(host.file("tavrix"));
            WriteFile(host.file("tavrix/policy.json"), row.policy);
        }
        // The policy of this row is a proper envelope, so the run gets past it and fails on the
        // store. The filler makes the file 4110 bytes long, so it is rejected for its content and
        // not for being short or empty.
        if (row.store != nullptr)
            WriteFile(host.file("registry.db"), std::string(row.store) + std::string(4096, 'x'));
        std::string output;
        EXPECT_EQ(Run(Quote(host.path()) + " 2>&1", &output), row.exitCode) << output;
        EXPECT_NE(output.find(row.message), std::string::npos) << output;
    }
    // This uses the fixture's own directory, in which nothing named "absent" was made. A missing
    // host directory must be told apart from a host without a policy.
    std::string output;
    EXPECT_EQ(Run(Quote(m_host.file("absent")) + " 2>&1", &output), 2);
    EXPECT_NE(output.find("is not a directory"), std::string::npos) << output;
}

}  // namespace

namespace {

// One task's JSON row, the exit status with it.
Json::Value TaskRow(const std::string& output, unsigned index)
{
    Json::Value root;
    // An ASSERT macro returns without a value and cannot be used in a function with a result.
    // After a failed parse the caller's checks therefore still run on whatever value is found.
    EXPECT_TRUE(Json::Reader().parse(output, root)) << output;
    return root["tasks"][index];
}

}  // namespace

// What the collector leaves in the hold file, and the copies still owed, are shown with since
// when; every reason but catching up holds the task back and gives exit status 3.
TEST_F(HarvexStatusTest, ShowsWhatHoldsATaskBack)
{
    struct Row
    {
        const char* name;
        const char* holdFile;  // nullptr: none
        bool pending;
        int exitCode;
        const char* shown;  // in the text, squashed
    };
    // A line of the hold file is a reason, a tab and the seconds since 1970, so 1700000000 is
    // shown as 2023-11-14 22:13:20. The outer values test the range: times after 2038 and before
    // 1970 are shown as they are, and one too large for a four-digit year is shown as the last
    // second of 9999. In the last row the text must not appear.
    const Row rows[] = {
        {"write refused", "write refused\t1700000000\n", false, 3, "write refused since 2023-11-14 22:13:20, catching up"},
        {"rotated file awaited", "waiting for the rotated file\t1700000000\n", false, 3,
         "waiting for the rotated file since 2023-11-14 22:13:20, catching up"},
        {"store failing", "store failing\t1700000060\n", false, 3, "store failing since 2023-11-14 22:14:20, catching up"},
        {"since after 2038", "write refused\t4102444800\n", false, 3, "write refused since 2100-01-01 00:00:00, catching up"},
        {"since before 1970", "store failing\t-86400\n", false, 3, "store failing since 1969-12-31 00:00:00, catching up"},
        {"since past the year 9999", "write refused\t9223372036854775807\n", false, 3,
         "write refused since 9999-12-31 23:59:59, catching up"},
        {"two reasons", "write refused\t1700000000\nstore failing\t1700000060\n", false, 3,
         "write refused since 2023-11-14 22:13:20, store failing since 2023-11-14 22:14:20, catching up"},
        {"copy pending", nullptr, true, 3, "copy pending, catching up"},
        {"catching up only", nullptr, false, 0, "fw_3.log,fw_4.log"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Sets the store up again for each row, since the end of the loop body closes it. It also
        // puts the pending copies back, which is why a row without them has to delete the value.
        LayOut();
        const std::string held = m_host.file("state/held/fw");
        if (row.holdFile != nullptr)
        {
            testsupport::MakeDirectories(m_host.file("state/held"));
            WriteFile(held, row.holdFile);
        }
        else if (Poco::File(held).exists())
        {
            // LayOut does not touch the hold file, so one left by an earlier row would otherwise
            // hold the task in this row too.
            Poco::File(held).remove();
        }
        RegistryKey fw(KeyOf("\\fw"), false);
        if (row.pending)
            fw.setString("pending", "fw_3.log/fw_4.log");
        else
            fw.deleteValue("pending");

        std::string output;
        EXPECT_EQ(Run(Quote(m_host.path()), &output), row.exitCode) << output;
        if (row.exitCode == 0)
            EXPECT_EQ(output.find(row.shown), std::string::npos) << output;  // no pending copies listed
        else
            EXPECT_NE(SquashBlanks(output).find(row.shown), std::string::npos) << output;

        output.clear();
        EXPECT_EQ(Run(Quote(m_host.path()) + " --json", &output), row.exitCode) << output;
        const Json::Value task = TaskRow(output, 0);
        EXPECT_EQ(task["heldBack"].asBool(), row.exitCode == 3) << output;
        // With no holds, size() - 1 below would wrap around, so the test stops here first.
        ASSERT_GE(task["holds"].size(), 1u) << output;
        // Catching up is expected last, after the reasons from the hold file and the pending
        // copies, so the first entry is free for the hold file's reason.
        const Json::Value& last = task["holds"][task["holds"].size() - 1];
        EXPECT_EQ(last["reason"].asString(), "catching up");
        if (row.holdFile != nullptr)
        {
            const std::string text = row.holdFile;
            EXPECT_EQ(task["holds"][0]["reason"].asString(), text.substr(0, text.find('\t'))) << output;
            // The JSON carries the seconds unclamped: for 9223372036854775807 the text shows the
            // year 9999, but this value must be the stored one. With two reasons, stoll stops at
            // the line break and reads the first number only.
            EXPECT_EQ(task["holds"][0]["since"].asInt64(), std::stoll(text.substr(text.find('\t') + 1))) << output;
        }
        SetRegistryStorePath("");
    }
}

// With the cursor of the file being written kept apart, the file under the name is known by its
// head and the bytes before the position: a rotated file is new and read from its start (no
// re-read claimed), the same file goes on at the position.
TEST_F(HarvexStatusTest, KnowsTheFileBeingWrittenByItsFingerprint)
{
    struct Row
    {
        const char* name;
        const char* nowWritten;  // the file under the name when the tool runs
        bool newFile;
        std::uint64_t unread;
    };
    // Each line is 12 bytes long, so position 24 is the end of the second line and one line is
    // left to read.
    const std::string read = "a,f4,f5,f13\nb,f4,f5,f13\nc,f4,f5,f13\n";  // 36 bytes, 24 read
    // Grown: 48 bytes less the 24 read leaves 24. Rotated: the position belongs to the old file,
    // so the new one is unread in full, 48 or 12 bytes. The 48-byte case matters because the old
    // position still fits inside the new file, and size alone would not reveal the change.
    const Row rows[] = {
        {"same file, grown", "a,f4,f5,f13\nb,f4,f5,f13\nc,f4,f5,f13\nd,f4,f5,f13\n", false, 24},
        {"rotated, new file longer", "x,f4,f5,f13\ny,f4,f5,f13\nz,f4,f5,f13\nw,f4,f5,f13\n", true, 48},
        {"rotated, new file shorter", "x,f4,f5,f13\n", true, 12},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LayOut();
        const std::string path = m_host.file("log/fw/current.log");
        WriteFile(path, read);
        // Taken while the old content is still under the name, as the collector would have seen it
        // at position 24. The inner block ends the life of the file object before the path is
        // renamed or rewritten.
        FileFingerprint fingerprint;
        {
            CReadOnlyFile file;
            ASSERT_TRUE(file.Open(path));
            ASSERT_TRUE(FingerprintAt(file, 24, fingerprint));
        }
        RegistryKey fw(KeyOf("\\fw"), false);
        fw.setString("filename", "current.log");
        fw.setInt("pos", 24);
        // LayOut stores an identity for the plain cursor. Without it, the file can be recognised
        // only by the values whose names begin with "w", which are set next.
        fw.deleteValue("fileid");
        fw.setInt("wpos", 24);
        fw.setInt("wposhigh", 0);
        fw.setInt("wtime", 5);
        fw.setString("wfileid", Identity(path));
        fw.setString("whead", ContentHashText(fingerprint.head));
        fw.setString("wwindow", ContentHashText(fingerprint.window));
        fw.setInt("wdone", 0);
        // A rename and a new file, as the product rotates.
        if (row.newFile)
        {
            // The old file stays on disk under another name, so it keeps its identity and the file
            // created next gets a different one. Deleting it could let the file system give the
            // same identity out again.
            Poco::File(path).renameTo(m_host.file("log/fw/fw-1.log"));
        }
        WriteFile(path, row.nowWritten);

        std::string output;
        Run(Quote(m_host.path()), &output);
        std::istringstream lines(output);
        // Guards against a vacuous pass: without the flag, output that lacks the task's row would
        // skip both checks inside the loop.
        bool rowSeen = false;
        for (std::string line; std::getline(lines, line);)
            if (SquashBlanks(line).rfind("0 fw ", 0) == 0)
            {
                rowSeen = true;
                EXPECT_EQ(line.find("read again"), std::string::npos) << output;
                EXPECT_EQ(line.find("(new file)") != std::string::npos, row.newFile) << output;
            }
        EXPECT_TRUE(rowSeen) << output;
        output.clear();
        Run(Quote(m_host.path()) + " --json", &output);
        const Json::Value task = TaskRow(output, 0);
        // A new file is reported as new, not as a re-read: this flag stays false although the
        // unread bytes start at 0.
        EXPECT_FALSE(task["readsFromStart"].asBool()) << output;
        EXPECT_EQ(task["newWritingFile"].asBool(), row.newFile) << output;
        EXPECT_EQ(task["unreadBytes"].asUInt64(), row.unread) << output;
        SetRegistryStorePath("");
    }
}

namespace {

// The module's file for two tasks (one with a name that needs escaping), and a channel's file.
void LayOutMetrics(const testsupport::TempDir& host, std::int64_t at, std::uint64_t records)
{
    std::map<std::string, TaskMetrics> tasks;
    TaskMetrics& fw = tasks["fw"];
    // The five extra lines are the 3 rejected, 1 overrun and 1 too large set below, so the
    // counters add up: for 90 records, 95 lines were read.
    fw.linesRead = records + 5;
    fw.recordsWritten = records;
    fw.linesRejected = 3;
    fw.linesOverrun = 1;
    fw.linesTooLarge = 1;
    fw.bytesRead = records * 100;
    fw.bytesUnread = 42;
    fw.filesWaiting = 2;
    fw.lastPassTime = at - 3;
    fw.lastPassSeconds = 0.25;
    // The quotes in the name have to be escaped in the file and undone by the reader. The task is
    // left at zero elsewhere, so it also shows how a task without a finished pass is displayed.
    TaskMetrics& odd = tasks["a \"b\""];
    odd.heldReason = "write refused";
    odd.heldSince = at - 60;
    testsupport::MakeDirectories(host.file("metrics"));
    WriteFile(host.file("metrics/harvex.prom"), ModuleMetricsText(tasks, at));
    // Only the first sample has HELP and TYPE lines, so the reader must also accept samples that
    // stand alone.
    WriteFile(host.file("metrics/tavrix.prom"),
              "# HELP tavrix_records_written_total Records.\n# TYPE tavrix_records_written_total counter\n"
              "tavrix_records_written_total " + std::to_string(records) + "\n"
              "tavrix_bytes_written_total 9000\ntavrix_write_refusals_total 4\ntavrix_records_dropped_total 0\n"
              "tavrix_spool_bytes 9000\ntavrix_spool_files 1\ntavrix_forward_configured 1\n"
              "tavrix_forward_connected 1\ntavrix_forward_reconnects_total 2\ntavrix_forward_lag_records 7\n"
              "tavrix_forward_lag_bytes 700\ntavrix_metrics_time_seconds " + std::to_string(at) + "\n");
}

std::vector<std::string> SquashedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(SquashBlanks(line));
    return lines;
}

}  // namespace

// The figures must come from the files and not from the host's state: the metrics row shows 42
// unread bytes, while the laid-out cursor leaves 15. With one reading the rate columns are "-",
// and the pass time of 3 s is counted back from the time in the file, not from the clock.
TEST_F(HarvexStatusTest, ShowsTheFiguresOfTheMetricsFiles)
{
    LayOut();
    LayOutMetrics(m_host, 1700000000, 90);
    std::string output;
    Run(Quote(m_host.path()), &output);
    const std::vector<std::string> lines = SquashedLines(output);
    const std::vector<std::string> expected = {
        "TASK LINES RECORDS RECORDS/S BYTES READ BYTES/S NOT UPLOADED OVERRUN TOO LARGE UNREAD FILES WAITING HELD "
        "BACK LAST PASS PASS TIME",
        "a \"b\" 0 0 - 0 - 0 0 0 0 0 write refused - 0.000 s",
        "fw 95 90 - 9000 - 3 1 1 42 2 - 3 s before 0.250 s",
        "CHANNEL RECORDS RECORDS/S BYTES REFUSED DROPPED SPOOL BYTES SPOOL FILES FORWARDING RECONNECTS LAG RECORDS "
        "LAG BYTES",
        "90 - 9000 4 0 9000 1 connected 2 7 700",
    };
    // Skips the task table and its notes, which other tests cover. From the heading to the end the
    // output must match, so nothing may follow the channel row.
    const auto first = std::find(lines.begin(), lines.end(), expected[0]);
    ASSERT_NE(first, lines.end()) << output;
    EXPECT_EQ(std::vector<std::string>(first, lines.end()), expected) << output;

    // The same figures for tools.
    std::string jsonText;
    ASSERT_EQ(Run(Quote(m_host.path()) + " --json", &jsonText), 3) << jsonText;
    Json::Value root;
    std::istringstream json(jsonText);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), json, &root, nullptr)) << jsonText;
    EXPECT_EQ(root["metrics"]["module"]["time"].asInt64(), 1700000000);
    EXPECT_EQ(root["metrics"]["channel"]["samples"][0]["name"].asString(), "tavrix_records_written_total");
    EXPECT_EQ(root["metrics"]["channel"]["samples"][0]["value"].asDouble(), 90);
    bool oddFound = false;
    // Searches the samples by label, so the test does not depend on their order in the array.
    for (const Json::Value& sample : root["metrics"]["module"]["samples"])
        oddFound = oddFound || sample["labels"]["task"].asString() == "a \"b\"";
    EXPECT_TRUE(oddFound);
}

// Two readings of different times give rates per second; one reading, or two of one time, none.
TEST(MetricsTables, RatesComeFromTwoReadingsOfDifferentTimes)
{
    // Two directories, because both readings have the same file names and the second would
    // overwrite the first.
    testsupport::TempDir before;
    testsupport::TempDir after;
    LayOutMetrics(before, 1700000000, 100);
    LayOutMetrics(after, 1700000010, 350);
    const MetricsReading earlyModule = ReadMetricsFile(ModuleMetricsFile(before.path()));
    const MetricsReading earlyChannel = ReadMetricsFile(ChannelMetricsFile(before.path()));
    const MetricsReading module = ReadMetricsFile(ModuleMetricsFile(after.path()));
    const MetricsReading channel = ReadMetricsFile(ChannelMetricsFile(after.path()));
    struct Row
    {
        const char* name;
        const MetricsReading* earlierModule;
        const MetricsReading* earlierChannel;
        std::string fwRow;
        std::string channelRow;
    };
    // Ten seconds apart, records go from 100 to 350, so 250 / 10 = 25.0 per second, and bytes from
    // 10000 to 35000 give 2500.0. The same reading on both sides has a time difference of zero,
    // which must give "-" and not a division by zero.
    const Row rows[] = {
        {"ten seconds apart", &earlyModule, &earlyChannel, "fw 355 350 25.0/s 35000 2500.0/s",
         "350 25.0/s 9000"},
        {"no earlier reading", nullptr, nullptr, "fw 355 350 - 35000 -", "350 - 9000"},
        {"the same reading", &module, &channel, "fw 355 350 - 35000 -", "350 - 9000"},
        {"counters gone back (restart)", &module, &channel, "fw 355 350 - 35000 -", "350 - 9000"},
    };
    for (const Row& row : rows)
    {
        const MetricsReading* earlier = row.earlierModule;
        MetricsReading later;
        if (std::string(row.name) == "counters gone back (restart)")
        {
            // A later file whose counters are below the earlier's: the host started again.
            testsupport::TempDir restarted;
            LayOutMetrics(restarted, 1700000020, 10);
            later = ReadMetricsFile(ModuleMetricsFile(restarted.path()));
            // Records fall from 350 to 10 within ten seconds. The table must show the new totals,
            // 15 lines and 10 records, with "-" for the rates instead of a negative or wrapped
            // number.
            const std::vector<std::string> lines = SquashedLines(MetricsTables(later, channel, earlier, row.earlierChannel));
            EXPECT_EQ(lines.at(2).rfind("fw 15 10 - 1000 -", 0), 0u) << row.name << ": " << lines.at(2);
            continue;
        }
        const std::vector<std::string> lines =
            SquashedLines(MetricsTables(module, channel, earlier, row.earlierChannel));
        // Two headings, two tasks and one channel row make five lines. The count must hold before
        // the fixed indexes below are used: 2 is fw, after the heading and the task named a "b",
        // and 4 is the channel.
        ASSERT_EQ(lines.size(), 5u) << row.name;
        // rfind with start 0 can match only at the beginning, so this compares a prefix and leaves
        // the later columns to the other tests.
        EXPECT_EQ(lines[2].rfind(row.fwRow, 0), 0u) << row.name << ": " << lines[2];
        EXPECT_EQ(lines[4].rfind(row.channelRow, 0), 0u) << row.name << ": " << lines[4];
    }
}

// The live table: one table per refresh, each after the screen is cleared, until the count asked.
TEST_F(HarvexStatusTest, WatchRefreshesTheTable)
{
    LayOut();
    LayOutMetrics(m_host, 1700000000, 90);
    std::string output;
    // The laid-out fw task has pending copies, yet status 0 is expected: the live table does not
    // report a held task through the exit status. The iteration count is what lets the run end by
    // itself.
    ASSERT_EQ(Run(Quote(m_host.path()) + " --watch 1 --iterations 2", &output), 0) << output;
    std::size_t tables = 0;
    std::size_t clears = 0;
    // This column heading stands once in each task table, so counting it counts the tables.
    for (std::size_t at = output.find("BYTES READ"); at != std::string::npos; at = output.find("BYTES READ", at + 1))
        ++tables;
    for (std::size_t at = output.find("\x1b[H\x1b[2J"); at != std::string::npos; at = output.find("\x1b[H", at + 1))
        ++clears;
    EXPECT_EQ(tables, 2u) << output;
    EXPECT_EQ(clears, 2u) << output;
    EXPECT_NE(output.find("every 1 s (Ctrl+C ends)"), std::string::npos) << output;

    struct Row
    {
        const char* arguments;
        const char* message;
    };
    // Arguments that do not fit together must end the run with status 2 and a message before any
    // table is due. In the third row --watch has no number, and the complaint is about
    // --iterations, so the interval may be left out.
    const Row rows[] = {
        {" --watch 0", "--watch takes 1 to 86400 seconds"},
        {" --iterations 2", "--iterations goes with --watch"},
        {" --watch --iterations x", "--iterations takes a number of tables"},
        {" --watch --json", "--watch and --json cannot go together"},
    };
    for (const Row& row : rows)
    {
        output.clear();
        EXPECT_EQ(Run(Quote(m_host.path()) + row.arguments + " 2>&1", &output), 2) << row.arguments;
        EXPECT_NE(output.find(row.message), std::string::npos) << row.arguments << ": " << output;
    }
}
