// records.log as a spool that rotates and bounds itself, forwarded across its files, and what
// an operator may do to its files meanwhile. Every system runs these: the collector is in the
// test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "channel/ForwardedOffset.h"
#include "channel/SpoolConfig.h"
#include "channel/SpoolFiles.h"
#include "platform/ChannelFile.h"
#include "tests/channel/ChannelTestSystem.h"
#include "tests/channel/TavrixChannelFixture.h"

namespace tavrixtest {
namespace {

// The longest that a held write, or a wait for the collector or the log, may take before the test
// fails.
constexpr auto kForwardTimeout = 30s;

// Invalid rows expect the default sizes and policy, so a refused configuration must not leave some
// of its values in the settings.
TEST(SpoolConfigTest, ReadsSizesAndWhenFullAndRefusesWhatCannotWork)
{
    struct Row
    {
        const char* name;
        const char* text;
        SpoolConfigStatus status;
        std::uint64_t fileSize;
        std::uint64_t totalSize;
        SpoolSettings::WhenFull whenFull;
    };
    constexpr std::uint64_t MiB = 1u << 20;
    const auto block = SpoolSettings::WhenFull::Block;
    const auto drop = SpoolSettings::WhenFull::DropOldest;
    // The total has to hold at least two files: 600 MiB twice is 1200 MiB, more than the default
    // total of 1024 MiB, so that row is refused although it sets only file_size. Members left out
    // take their defaults, as the policy-only row shows.
    const Row rows[] = {
        {"no spool member: the defaults", R"({"forward": {"host": "h", "port": 1}})", SpoolConfigStatus::Absent, 64 * MiB,
         1024 * MiB, block},
        {"all three", R"({"spool": {"file_size": "8MiB", "total_size": "1GiB", "when_full": "drop_oldest"}})",
         SpoolConfigStatus::Read, 8 * MiB, 1024 * MiB, drop},
        {"bare numbers and units", R"({"spool": {"file_size": 1000, "total_size": "4KiB"}})", SpoolConfigStatus::Read,
         1000, 4096, block},
        {"only the policy", R"({"spool": {"when_full": "block"}})", SpoolConfigStatus::Read, 64 * MiB, 1024 * MiB, block},
        {"zero", R"({"spool": {"file_size": "0MiB"}})", SpoolConfigStatus::Invalid, 64 * MiB, 1024 * MiB, block},
        {"an unknown unit", R"({"spool": {"file_size": "8MB"}})", SpoolConfigStatus::Invalid, 64 * MiB, 1024 * MiB, block},
        {"a negative number", R"({"spool": {"total_size": -5}})", SpoolConfigStatus::Invalid, 64 * MiB, 1024 * MiB, block},
        {"an unknown policy", R"({"spool": {"when_full": "drop_newest"}})", SpoolConfigStatus::Invalid, 64 * MiB,
         1024 * MiB, block},
        {"total below two files", R"({"spool": {"file_size": "600MiB"}})", SpoolConfigStatus::Invalid, 64 * MiB,
         1024 * MiB, block},
        {"a size past the range", R"({"spool": {"file_size": "99999999999999GiB"}})", SpoolConfigStatus::Invalid,
         64 * MiB, 1024 * MiB, block},
        {"spool not an object", R"({"spool": "1GiB"})", SpoolConfigStatus::Invalid, 64 * MiB, 1024 * MiB, block},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Fresh for each row, so that a value read in one row cannot pass for a default in the
        // next.
        SpoolSettings settings;
        std::string error;
        EXPECT_EQ(ParseSpoolConfig(row.text, settings, error), row.status) << error;
        // An error text comes with Invalid and with nothing else: a configuration without a spool
        // member is no error.
        EXPECT_EQ(error.empty(), row.status != SpoolConfigStatus::Invalid) << error;
        EXPECT_EQ(settings.fileSize, row.fileSize);
        EXPECT_EQ(settings.totalSize, row.totalSize);
        EXPECT_EQ(settings.whenFull, row.whenFull);
    }
}

TEST(ForwardedPlaceTest, ReadsAFileNumberAndOffsetOrAnOlderOffsetAlone)
{
    struct Row
    {
        const char* name;
        const char* text;
        ForwardedOffsetStatus status;
        bool legacy;
        std::uint64_t number;
        std::uint64_t offset;
    };
    // The accepted form is two numbers with one space between and a newline at the end. Requiring
    // the newline keeps a cut-off file from passing: "3 12" could be the start of "3 1200". A lone
    // number is read as an offset with file number 0 and marked as legacy.
    const Row rows[] = {
        {"number and offset", "3 1048576\n", ForwardedOffsetStatus::Read, false, 3, 1048576},
        {"an older offset alone", "4096\n", ForwardedOffsetStatus::Read, true, 0, 4096},
        {"no newline", "3 12", ForwardedOffsetStatus::Invalid, false, 0, 0},
        {"two spaces", "3  12\n", ForwardedOffsetStatus::Invalid, false, 0, 0},
        {"not digits", "3 x\n", ForwardedOffsetStatus::Invalid, false, 0, 0},
        {"a third number", "3 12 7\n", ForwardedOffsetStatus::Invalid, false, 0, 0},
        {"empty", "", ForwardedOffsetStatus::Invalid, false, 0, 0},
    };
    TempDir dir;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::string path = dir.file("records.log.forwarded");
        WriteFile(path, row.text);
        // No row expects 99, and legacy starts as the opposite of what is expected. The checks
        // thus show that the loader sets all three outputs, also when it refuses the text.
        std::uint64_t number = 99;
        std::uint64_t offset = 99;
        bool legacy = !row.legacy;
        std::string failure;
        EXPECT_EQ(LoadForwardedPlace(path, number, offset, legacy, failure), row.status);
        EXPECT_EQ(legacy, row.legacy);
        EXPECT_EQ(number, row.number);
        EXPECT_EQ(offset, row.offset);
    }
}

// Each test runs with records.log mapped (the channel's choice) and written.
class SpoolTest : public TavrixChannelTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override { SetTestVariable(GetParam(), "records.log"); }
    void TearDown() override
    {
        TavrixChannelTest::TearDown();
        // Removed last, so that the choice of sink does not reach later tests in the same process.
        UnsetTestVariable(GetParam());
    }

    // Port 0 leaves out the "forward" member, which turns forwarding off. The spool text goes in
    // as raw JSON and has to be a complete value. A test may call this again while the channel
    // runs to change its configuration.
    void Configure(const std::string& spool, int port = 0)
    {
        MakeDirectories(Home());
        std::string text = "{\"spool\": " + spool;
        if (port != 0)
            text += ", \"forward\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) + "}";
        WriteFile(HomeFile("tavrix.json"), text + "}");
    }

    // The channel stopped and its files gone, for the next row.
    void Reset()
    {
        Unload();
        std::vector<std::string> names;
        ListChannelDirectory(HomeFile("out"), "", names);
        for (const std::string& name : names)
            ASSERT_TRUE(RemoveChannelFile(Out(name))) << name;
        RemoveChannelFile(HomeFile("channel.log"));
    }

    std::string Out(const std::string& name) const { return HomeFile("out/" + name); }

    // A loopback port a collector listened on and no longer does: forwarding to it takes
    // nothing. 0 when no collector could listen.
    static int ClosedPort()
    {
        CTestCollector gone;
        return gone.Listening() ? gone.Port() : 0;
    }

    // The spool's files oldest first, records.log last, with what they hold.
    std::vector<std::pair<std::string, std::string>> SpoolFiles() const
    {
        std::vector<std::string> names;
        ListChannelDirectory(HomeFile("out"), "records.log.", names);
        // Keyed by number because names sort wrongly as text: "records.log.10" would come before
        // "records.log.9".
        std::map<std::uint64_t, std::string> rotated;
        for (const std::string& name : names)
        {
            const std::string number = name.substr(std::string("records.log.").size());
            // Skips names under the same prefix that are not rotated files, such as
            // records.log.forwarded.
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
                rotated[std::stoull(number)] = name;
        }
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : rotated)
            files.emplace_back(entry.second, ReadFile(Out(entry.second)));
        // An operator action in a test can leave the spool without a records.log for a while.
        if (ChannelPathExists(Out("records.log")))
            files.emplace_back("records.log", ReadRecords(Out("records.log")));
        return files;
    }
    // Joined oldest to newest, so the result can be compared directly with Lines of the records
    // written.
    std::string Spooled() const
    {
        std::string all;
        for (const auto& file : SpoolFiles())
            all += file.second;
        return all;
    }
    std::uint64_t SpooledBytes() const { return Spooled().size(); }

    // Records are passed without a newline, yet each takes one byte more in the file, which Lines
    // accounts for.
    bool Write(const std::string& record) { return m_write(record.data(), static_cast<std::int32_t>(record.size())) == 1; }
    // As the module does while "write" refuses: holds the record and tries again.
    bool WriteHeld(const std::string& record)
    {
        return WaitFor([&] { return Write(record); }, kForwardTimeout);
    }

    // Pads with "x" but never cuts the prefix: Record(7, 6) is "r7-xxx" and Record(12, 2) is
    // "r12-". The index keeps records distinct, and the dash keeps "r1-" from matching inside
    // "r12-".
    static std::string Record(std::size_t index, std::size_t length)
    {
        std::string record = "r" + std::to_string(index) + "-";
        record.resize(std::max(length, record.size()), 'x');
        return record;
    }
    static std::string Lines(const std::vector<std::string>& records)
    {
        std::string text;
        for (const std::string& record : records)
            text += record + "\n";
        return text;
    }
};

TEST_P(SpoolTest, RotatesBeforeARecordWouldPassTheFileSizeAndNeverSplitsOne)
{
    // Lengths without the newline; files of 100 bytes.
    struct Row
    {
        const char* name;
        std::vector<std::size_t> lengths;
        std::size_t files;
    };
    // Every record adds a newline: 49 and 49 make exactly 100 bytes, while 50 and 49 make 101 and
    // rotate. The empty third record still needs one byte, so it opens a second file. Records of 8
    // take 9 bytes, eleven fit in a file with 99 bytes, and 60 of them need six files.
    const Row rows[] = {
        {"two records fill a file exactly", {49, 49}, 1},
        {"a third goes into the next file", {49, 49, 0}, 2},
        {"one byte over rotates", {50, 49}, 2},
        {"a record longer than a file stands alone", {10, 150, 10}, 3},
        {"a record of exactly a file", {99, 99, 99}, 3},
        {"many small records", std::vector<std::size_t>(60, 8), 6},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Unload();
        // Rebuilt in place so that each row starts in a new directory without the files of the row
        // before. The channel is unloaded first because its files are in the old one.
        m_host.~TempDir();
        new (&m_host) TempDir();
        Configure(R"({"file_size": 100, "total_size": 100000})");
        ASSERT_NO_FATAL_FAILURE(Start());
        std::vector<std::string> written;
        for (std::size_t i = 0; i < row.lengths.size(); ++i)
        {
            // Record never goes below its prefix, so the cut gives the exact length: for length 0,
            // "r2-" becomes an empty record.
            written.push_back(Record(i, row.lengths[i]).substr(0, row.lengths[i]));
            ASSERT_TRUE(Write(written.back()));
        }
        const auto files = SpoolFiles();
        EXPECT_EQ(files.size(), row.files);
        EXPECT_EQ(Spooled(), Lines(written)) << "every record once, in order";
        for (const auto& file : files)
        {
            SCOPED_TRACE(file.first);
            ASSERT_FALSE(file.second.empty());
            EXPECT_EQ(file.second.back(), '\n') << "a file ends at a whole record";
            // True when the first newline is also the last byte. Only such a file, holding a
            // single record, may be longer than 100 bytes.
            const bool oneRecord = file.second.find('\n') == file.second.size() - 1;
            EXPECT_TRUE(file.second.size() <= 100 || oneRecord) << file.second.size();
        }
    }
}

TEST_P(SpoolTest, WithoutForwardingTheOldestFileGoesFirst)
{
    // Each record takes 21 bytes, so four fit in a file with 84 bytes and a fifth would make 105.
    // The 200 records come to 4200 bytes, fourteen times the bound.
    Configure(R"({"file_size": 100, "total_size": 300})");
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<std::string> written;
    for (std::size_t i = 0; i < 200; ++i)
    {
        written.push_back(Record(i, 20));
        ASSERT_TRUE(Write(written.back())) << i;
    }
    const std::string kept = Spooled();
    EXPECT_LE(kept.size(), 300u);
    EXPECT_GE(kept.size(), 200u) << "two full files and the open one";
    const std::string all = Lines(written);
    // Keeps the subtraction in the next check from wrapping below zero, which would make substr
    // throw.
    ASSERT_GE(all.size(), kept.size());
    // What is kept has to be the exact tail of what was written. A gap, a cut record or a newer
    // file removed before an older one would all break the match.
    EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the newest records, each whole";
    EXPECT_EQ(LogLinesWith("dropped"), 0u) << "nothing forwarded is waited for";
    EXPECT_EQ(LogLinesWith("refused"), 0u);
}

TEST_P(SpoolTest, AFullSpoolBlocksOrDropsTheOldestUnforwardedFileAsSet)
{
    // Forwarding is configured but nothing takes the records, so every file stays unforwarded and
    // only when_full decides what happens at the bound.
    const int closedPort = ClosedPort();
    ASSERT_NE(closedPort, 0);
    struct Row
    {
        const char* name;
        const char* whenFull;
        bool refuses;
    };
    const Row rows[] = {{"block", "block", true}, {"drop_oldest", "drop_oldest", false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Unload();
        m_host.~TempDir();
        new (&m_host) TempDir();
        Configure(std::string(R"({"file_size": 100, "total_size": 300, "when_full": ")") + row.whenFull + "\"}", closedPort);
        ASSERT_NO_FATAL_FAILURE(Start());
        std::vector<std::string> accepted;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < 100; ++i)
        {
            const std::string record = Record(i, 20);
            if (Write(record))
            {
                // Once the spool is full, nothing can free it here, so a later record must not
                // slip in after a refused one. That would leave a gap in the order.
                EXPECT_EQ(refused, 0u) << "accepted after a refusal while nothing was forwarded";
                accepted.push_back(record);
            }
            else
                ++refused;
        }
        const std::string kept = Spooled();
        EXPECT_LE(kept.size(), 300u);
        if (row.refuses)
        {
            EXPECT_GT(refused, 0u);
            EXPECT_EQ(kept, Lines(accepted)) << "nothing unforwarded removed";
            // At most 14 records of 21 bytes fit into 300, so at least 86 of the 100 are refused.
            // The log still gets a single line, not one for each refusal.
            EXPECT_EQ(LogLinesWith("records are refused until"), 1u) << "said once";
            EXPECT_EQ(LogLinesWith("is not forwarded yet"), 1u);
            continue;
        }
        EXPECT_EQ(refused, 0u);
        // Every record is kept, or counted in a line that says its file was dropped.
        std::uint64_t droppedRecords = 0;
        for (const std::string& line : ReadLines(HomeFile("channel.log")))
        {
            // The count follows " with ", which is 6 characters long. stoull stops at the first
            // character that is not a digit, so "with 4 records" adds 4.
            const std::size_t at = line.find(" with ");
            if (line.find("dropped ") != std::string::npos && at != std::string::npos)
                droppedRecords += std::stoull(line.substr(at + 6));
        }
        const std::string all = Lines(accepted);
        EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
        // Each kept record ends in one newline, so counting newlines counts records. If 12 are
        // kept, the log lines have to add up to 88.
        EXPECT_EQ(droppedRecords + static_cast<std::uint64_t>(std::count(kept.begin(), kept.end(), '\n')), 100u);
        EXPECT_GT(LogLinesWith("records not yet forwarded"), 0u);
    }
}

// tavrix.json changed while the host runs: a spool blocked by a collector that takes nothing
// frees itself once forwarding is switched off (its oldest file may go then), and blocks again
// when forwarding is switched back on with nothing of the new files forwarded.
TEST_P(SpoolTest, ASpoolBlockedByForwardingFollowsTavrixJsonWhenForwardingStopsAndStartsAgain)
{
    const int closedPort = ClosedPort();
    ASSERT_NE(closedPort, 0);
    const std::string spool = R"({"file_size": 100, "total_size": 300, "when_full": "block"})";
    Configure(spool, closedPort);
    ASSERT_NO_FATAL_FAILURE(Start());
    // Advances only when a record is accepted, so a refused record is offered again under the same
    // number in the next phase.
    std::size_t next = 0;
    // Returns true at the first refusal. The limit of 100 records, 2100 bytes or seven times the
    // bound, ends the loop when the spool never blocks.
    const auto fillUntilRefused = [&] {
        for (std::size_t written = 0; written < 100; ++written)
        {
            if (!Write(Record(next, 20)))
                return true;
            ++next;
        }
        return false;
    };
    ASSERT_TRUE(fillUntilRefused()) << "a spool that nothing forwards blocks";

    Configure(spool);
    // Held rather than written once, because the running channel needs some time to notice the
    // changed file.
    ASSERT_TRUE(WriteHeld(Record(next, 20))) << "still refused after forwarding was switched off";
    ++next;
    // Another 1050 bytes, more than three times the bound, so the oldest files have to keep going
    // and not just once.
    for (std::size_t i = 0; i < 50; ++i, ++next)
        ASSERT_TRUE(Write(Record(next, 20))) << "refused without forwarding, record " << next;
    EXPECT_LE(SpooledBytes(), 300u);

    Configure(spool, closedPort);
    // The second such line shows that the channel took up forwarding again. Filling before that
    // could run with forwarding still off, where nothing is refused.
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("forwarding records to") >= 2; }, kForwardTimeout));
    EXPECT_TRUE(fillUntilRefused()) << "files written while nothing was forwarded went as forwarded";
}

TEST_P(SpoolTest, ForwardsEveryRecordOnceAcrossRotationsAndHostRestarts)
{
    // One collector serves all three runs, so a record sent again after a restart would show up as
    // a duplicate in the final comparison.
    CTestCollector collector;
    ASSERT_TRUE(collector.Listening());
    Configure(R"({"file_size": 300, "total_size": 1200})", collector.Port());
    std::vector<std::string> written;
    for (int run = 0; run < 3; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(Start());
        // Ten times the bound: files go once forwarded, and "write" holds back meanwhile.
        for (std::size_t i = 0; i < 150; ++i)
        {
            written.push_back(Record(written.size(), 50));
            ASSERT_TRUE(WriteHeld(written.back())) << written.back();
        }
        // Waits for at least the expected number, so that a duplicate does not hang the wait but
        // fails the exact comparison at the end.
        ASSERT_TRUE(WaitFor([&] { return collector.Records().size() >= written.size(); }, kForwardTimeout))
            << collector.Records().size() << " of " << written.size();
        Unload();
        // Looked at once the channel is gone: on Windows a file removed while the test reads it
        // stays listed until the test closes it.
        EXPECT_LE(SpooledBytes(), 1200u);
    }
    EXPECT_EQ(collector.Records(), written) << "in order, none twice, none skipped";
    EXPECT_EQ(LogLinesWith("dropped"), 0u);
}

// An offset file of an older version counts as an offset in records.log.
TEST_P(SpoolTest, GoesOnFromAnOlderOffsetFile)
{
    CTestCollector collector;
    ASSERT_TRUE(collector.Listening());
    Configure(R"({"file_size": 1000, "total_size": 100000})", collector.Port());
    MakeDirectories(HomeFile("out"));
    // Both files have to be in place before Start. "taken-1" and "taken-2" take 8 bytes each with
    // their newlines, so the offset 16 points at the start of "not-yet".
    WriteFile(Out("records.log"), "taken-1\ntaken-2\nnot-yet\n");
    WriteFile(Out("records.log.forwarded"), "16\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Write("new"));
    ASSERT_TRUE(WaitFor([&] { return collector.Records().size() >= 2; }, kForwardTimeout));
    EXPECT_EQ(collector.Records(), (std::vector<std::string>{"not-yet", "new"}));
    Unload();
    std::uint64_t number = 0;
    std::uint64_t offset = 0;
    bool legacy = true;
    std::string failure;
    ASSERT_EQ(LoadForwardedPlace(Out("records.log.forwarded"), number, offset, legacy, failure),
              ForwardedOffsetStatus::Read);
    EXPECT_FALSE(legacy) << "saved again as file number and offset";
    // The place has to name the active file and its end: 24 bytes laid down here plus 4 for "new"
    // make 28, far below file_size, so no rotation comes into it.
    EXPECT_EQ(number, ListSpool(Out("records.log")).active);
    EXPECT_EQ(offset, ReadRecords(Out("records.log")).size());
}

// Setting the variable to the seed a run printed repeats its record lengths and actions, though
// not the timing of the forwarder. Text that is not a number counts as 0.
std::uint64_t ChooseSeed()
{
    if (const char* chosen = std::getenv("HARVEX_SPOOL_SEED"))
        return std::strtoull(chosen, nullptr, 10);
    std::random_device device;
    // One draw of random_device gives 32 bits, so two are joined to fill the 64-bit seed.
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// Records go on while an operator renames, empties, copies and deletes files in out/. Every
// record reaches the collector, or is in a file the operator kept or deleted himself; none
// arrives twice; the channel says what it saw.
TEST_P(SpoolTest, ForwardsThroughARandomScheduleOfOperatorActions)
{
    const std::uint64_t seed = ChooseSeed();
    std::cout << "[ spool    ] HARVEX_SPOOL_SEED=" << seed << std::endl;
    RecordProperty("HARVEX_SPOOL_SEED", std::to_string(seed));
    std::mt19937_64 random(seed);

    CTestCollector collector;
    ASSERT_TRUE(collector.Listening());
    Configure(R"({"file_size": 2000, "total_size": 20000})", collector.Port());
    ASSERT_NO_FATAL_FAILURE(Start());

    // Half the steps only write, so that records also cross rotations undisturbed.
    enum Action { Rename, LogrotateCreate, CopyTruncate, Truncate, Delete, DeleteOldestRotated, Nothing, kActions };
    const char* const names[] = {"rename", "logrotate create", "copytruncate", "truncate",
                                 "delete", "delete a rotated file", "nothing"};
    std::vector<std::string> written;
    std::set<std::string> outOfReach;  // records in files the operator took or deleted
    std::size_t kept = 0;
    // Only loosens the check for lost records: one listed here may still have reached the
    // collector, but it need not have.
    const auto takeFile = [&](const std::string& path) {
        for (const std::string& line : ReadLines(path))
            outOfReach.insert(line);
    };
    // What the operator moved aside is out of the spool's reach, however far it got before the
    // channel noticed.
    const auto takeMovedFiles = [&] {
        std::vector<std::string> moved;
        ListChannelDirectory(HomeFile("out"), "records.log-", moved);
        for (const std::string& name : moved)
            takeFile(Out(name));
    };
    // Looks at the moved files again on each try, since a file renamed a moment ago can still gain
    // records. A record counts as settled once it was received or is out of reach.
    const auto allArrived = [&] {
        takeMovedFiles();
        std::set<std::string> received;
        for (const std::string& record : collector.Records())
            received.insert(record);
        for (const std::string& record : written)
            if (received.count(record) == 0 && outOfReach.count(record) == 0)
                return false;
        return true;
    };
    // Builds the failure text. The counter is raised only for a record that is in neither set, so
    // first takes the earliest of them.
    const auto missing = [&] {
        std::set<std::string> received;
        for (const std::string& record : collector.Records())
            received.insert(record);
        std::size_t count = 0;
        std::string first;
        for (const std::string& record : written)
            if (received.count(record) == 0 && outOfReach.count(record) == 0 && count++ == 0)
                first = record;
        std::string files;
        for (const auto& file : SpoolFiles())
            files += file.first + " (" + std::to_string(file.second.size()) + " bytes) ";
        const std::string active = ReadRecords(Out("records.log"));
        files += active.find(first) != std::string::npos ? "(the first missing is in records.log, at " + std::to_string(active.find(first)) + ") " : "";
        return std::to_string(count) + " missing, the first " + first + "; spool: " + files + "; forwarded " +
               ReadFile(Out("records.log.forwarded")) + "; channel.log:\n" + ReadFile(HomeFile("channel.log"));
    };
    // Records accepted into a deleted records.log before the channel looks again are gone with
    // it: the channel looks at least every CRecordSink::kCheckInterval while records come.
    std::size_t noticed = 0;
    bool deletedUnnoticed = false;
    for (int step = 0; step < 60; ++step)
    {
        // Up to 39 records of at most 80 bytes each, 3120 in all, so a single step can pass the
        // 2000 bytes of a file and rotate.
        const std::size_t batch = static_cast<std::size_t>(random() % 40);
        for (std::size_t i = 0; i < batch; ++i)
        {
            written.push_back(Record(written.size(), 20 + random() % 60));
            ASSERT_TRUE(WriteHeld(written.back())) << written.back();
            if (deletedUnnoticed)
            {
                // Added before the log is checked, so the record during which the channel noticed
                // is excused too: it may have gone into the deleted file or into the new one.
                outOfReach.insert(written.back());
                deletedUnnoticed = LogLinesWith("was renamed or deleted by someone else") == noticed;
            }
        }
        // Nothing comes up in half the steps, and each of the six real actions in one of twelve.
        const Action action = random() % 2 == 0 ? Nothing : static_cast<Action>(random() % Nothing);
        SCOPED_TRACE(std::string("step ") + std::to_string(step) + ": " + names[action]);
        std::cout << "[ spool    ] step " << step << ": records up to r" << written.size() - 1 << ", then " << names[action] << std::endl;
        const std::string records = Out("records.log");
        // The counter goes up at every step, used or not, so no moved file overwrites an earlier
        // one. The dash keeps the name out of the channel's numbered files and is the prefix that
        // takeMovedFiles looks for.
        const std::string moved = Out("records.log-" + std::to_string(kept++));
        switch (action)
        {
        case Rename:
        case LogrotateCreate:
            // Under a name of its own: "records.log.<n>" belongs to the channel.
            if (ReplaceChannelFile(records, moved))
            {
                // This action puts an empty file under the old name at once, whereas Rename leaves
                // no records.log behind.
                if (action == LogrotateCreate)
                    WriteFile(records, "");
            }
            break;
        case CopyTruncate:
        case Truncate:
        {
            // Emptied in place only once everything in it was forwarded, as operators are told;
            // then the forwarder starts it again from its start before more comes.
            ASSERT_TRUE(WaitFor(allArrived, kForwardTimeout)) << "seed " << seed << ": " << missing();
            // The offset file names records.log and its size, as operators are told to look.
            const auto forwardedWhole = [&] {
                // Arrival at the collector is not enough, because the offset file can lag behind
                // it. Its number has to be that of the active file and its offset the whole size,
                // or the cut below would not fall on a fully forwarded file. An empty file passes
                // without a look at the offset.
                const std::uint64_t size = ReadRecords(records).size();
                std::uint64_t number = 0;
                std::uint64_t offset = 0;
                bool legacy = false;
                std::string failure;
                return size == 0 || (LoadForwardedPlace(Out("records.log.forwarded"), number, offset, legacy, failure) ==
                                         ForwardedOffsetStatus::Read &&
                                     number == ListSpool(records).active && offset == size);
            };
            ASSERT_TRUE(WaitFor(forwardedWhole, kForwardTimeout)) << "seed " << seed << ": " << missing();
            if (action == CopyTruncate)
                WriteFile(moved, ReadRecords(records));
            const bool empty = ReadRecords(records).empty();
            // Taken before the cut, so that the log line of an earlier cut cannot satisfy the
            // wait. An already empty file is not waited for, since cutting it leaves nothing short
            // of the offset.
            const std::size_t cuts = LogLinesWith("no longer reaches the forwarded offset");
            CChannelFile file;
            if (file.Open(records, CChannelFile::Access::ReadWrite) == CChannelFile::OpenResult::Opened)
            {
                const bool refused = !file.Truncate(0);
                file.Close();
                if (refused)
                {
                    // Only where the system keeps a mapped file whole.
                    ASSERT_TRUE(RefusesToCutMappedFiles() && std::string(GetParam()) == "TAVRIX_MAPPED");
                    // Leaves only the switch: the file is still whole, and the schedule goes on
                    // with the next step.
                    break;
                }
                if (!empty)
                {
                    // Going on sooner could hide the cut: with an offset of 500, a file cut to 0
                    // and refilled to 600 bytes would reach the offset again.
                    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("no longer reaches the forwarded offset") > cuts; },
                                        kForwardTimeout));
                }
            }
            break;
        }
        case Delete:
            // Read before the removal, while its records can still be listed. Only this test
            // writes records, so none can come in between.
            takeFile(records);
            // The count is kept from the first deletion not yet noticed; taking it again at a
            // second one could miss the line that belongs to the first.
            if (!deletedUnnoticed)
                noticed = LogLinesWith("was renamed or deleted by someone else");
            // Deleted again before the channel looked: still the first file it has not seen go.
            deletedUnnoticed = RemoveChannelFile(records) || deletedUnnoticed;
            break;
        case DeleteOldestRotated:
        {
            const auto files = SpoolFiles();
            // records.log comes last in the list, so with two entries or more the first is a
            // rotated file. A single entry could be records.log itself, which this action leaves
            // alone.
            if (files.size() > 1)
            {
                takeFile(Out(files.front().first));
                RemoveChannelFile(Out(files.front().first));
            }
            break;
        }
        case Nothing:
        case kActions:
            break;
        }
    }
    EXPECT_TRUE(WaitFor(allArrived, kForwardTimeout)) << "seed " << seed << ": " << missing();
    std::set<std::string> seen;
    const std::set<std::string> all(written.begin(), written.end());
    for (const std::string& record : collector.Records())
    {
        // insert reports false for a record already seen. No operator action excuses a duplicate,
        // not even for records in files taken or deleted.
        EXPECT_TRUE(seen.insert(record).second) << record << " twice, seed " << seed;
        EXPECT_EQ(all.count(record), 1u) << record << " never written, seed " << seed;
    }
    // Counts records.log and the numbered files only; the files moved aside no longer belong to
    // the spool and do not count towards its bound.
    EXPECT_LE(SpooledBytes(), 20000u);
    std::cout << "[ spool    ] seed " << seed << ": " << written.size() << " records, " << collector.Records().size()
              << " forwarded, " << outOfReach.size() << " in files the operator took" << std::endl;
}

// Each value is the name of the variable that SetUp sets, so every test runs once per sink. The
// function gives readable endings such as "/Mapped" in place of an index.
INSTANTIATE_TEST_SUITE_P(Sinks, SpoolTest, ::testing::Values("TAVRIX_MAPPED", "TAVRIX_WRITE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "TAVRIX_MAPPED" ? "Mapped" : "Written";
                         });

}  // namespace
}  // namespace tavrixtest
