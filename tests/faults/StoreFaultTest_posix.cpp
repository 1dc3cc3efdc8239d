// The registry store made unwritable or unusable under a running collector, then mended: the
// collector logs the failure once, goes on delivering from the positions it holds in memory,
// loses and repeats no line, and saves its cursors again once the store can be written.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectorFixture.h"
#include "platform/RegistryKey.h"

using namespace testsupport;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw";
const std::string kConvention = "Exception happened in file: CollectTesselLog";

// One way to break the store. We run as root, so a read-only mode bit stops nobody: an
// immutable file (chattr +i) is what root cannot write, where the file system supports it;
// a directory or garbage in the store's place fails reads and writes alike.
struct StoreFault
{
    const char* name;
    // Breaks the store at `store` (a copy of the good file is at `backup`); false when this
    // machine cannot do it.
    std::function<bool(const std::string& store)> breakStore;
    std::function<void(const std::string& store, const std::string& backup)> mendStore;
};

void PrintTo(const StoreFault& fault, std::ostream* out)
{
    *out << fault.name;
}

bool Shell(const std::string& command)
{
    return RunCommand(command + " 2>/dev/null") == 0;
}

const StoreFault kFaults[] = {
    {"ImmutableFile",
     [](const std::string& store) { return Shell("chattr +i '" + store + "'"); },
     [](const std::string& store, const std::string&) { Shell("chattr -i '" + store + "'"); }},
    {"DirectoryInItsPlace",
     [](const std::string& store) { return Shell("rm -f '" + store + "' && mkdir '" + store + "'"); },
     [](const std::string& store, const std::string& backup) {
         Shell("rmdir '" + store + "'");
         CopyFileTo(backup, store);
     }},
    {"Garbage",
     [](const std::string& store) {
         std::string bytes;
         for (int i = 0; i < 16384; ++i)
             bytes += static_cast<char>((i * 7919 + 13) % 251);
         WriteFile(store + ".garbage", bytes);
         return Shell("mv -f '" + store + ".garbage' '" + store + "'");
     },
     [](const std::string& store, const std::string& backup) { Shell("cp -f '" + backup + "' '" + store + "'"); }},
};

class StoreFaultTest : public CollectorFixture, public ::testing::WithParamInterface<StoreFault>
{
protected:
    void TearDown() override
    {
        // An immutable file would outlive the temporary directory.
        Shell("chattr -i '" + Store() + "'");
    }

    std::string Store() const { return m_host.file("registry.db"); }

    // Lets go of the shared connection, so that the next access opens the file as it is now
    // (and the write-ahead log is folded into the file and removed).
    void ReleaseStore() const { SetRegistryStorePath(Store()); }

    std::vector<CapturedLog::Line> ConventionWarnings(const std::string& tag) const
    {
        std::vector<CapturedLog::Line> found;
        for (const auto& line : m_log.Find(kConvention, tag))
            if (line.message.rfind(kConvention, 0) == 0)
                found.push_back(line);
        return found;
    }

    std::map<std::string, int> DeliveryCounts() const
    {
        std::map<std::string, int> counts;
        for (const std::string& id : Delivered())
            ++counts[id];
        return counts;
    }
};

}  // namespace

TEST_P(StoreFaultTest, CollectsThroughTheFaultAndSavesCursorsOnceMended)
{
    const StoreFault& fault = GetParam();
    WriteFile(LogFile("current.log"), Lines("a", 0, 3));
    m_collector->CatchUpDataDir();
    m_collector->CollectPass();
    ASSERT_EQ(Delivered(), Ids("a", 0, 3));
    ASSERT_EQ(RegistryKey(kKey, true).getString("filename"), "current.log");

    ReleaseStore();
    const std::string backup = m_host.file("registry.backup");
    CopyFileTo(Store(), backup);
    if (!fault.breakStore(Store()))
        GTEST_SKIP() << fault.name << " cannot be set up on this machine";

    // The product goes on: new lines, and a finished file under another name.
    AppendFile(LogFile("current.log"), Lines("a", 3, 6));
    WriteFile(LogFile("fw_1.log"), Lines("b", 0, 4));
    SetLastWriteTime(LogFile("fw_1.log"), 1700000000);
    m_collector->CollectPass();
    m_collector->CollectPass();

    // The collector read its key before the fault: the first save that fails says so, once.
    EXPECT_EQ(m_log.Count(kConvention), 1u);
    EXPECT_EQ(m_log.Count("registry store cannot be written"), 1u);
    for (const auto& tag : {"SaveFileAndCursor", "FindFileAndCursor", "GetChangedFiles", "MoveLogFileToDataDir",
                            "ReadCurrentWritingFile"})
        for (const auto& line : ConventionWarnings(tag))
            EXPECT_EQ(line.level, 30000) << tag << ": " << line.message;
    // Reading goes on while the cursor cannot be kept.
    for (const std::string& id : Ids("a", 3, 6))
        EXPECT_GE(DeliveryCounts()[id], 1) << id << " not delivered during the fault";

    fault.mendStore(Store(), backup);
    ReleaseStore();
    m_collector->CollectPass();
    const std::size_t afterMend = Delivered().size();

    // Nothing is lost: every line of both files arrived at least once.
    const auto counts = DeliveryCounts();
    for (const auto& prefixAndCount : {std::make_pair("a", 6), std::make_pair("b", 4)})
        for (const std::string& id : Ids(prefixAndCount.first, 0, prefixAndCount.second))
            EXPECT_GE(counts.count(id) != 0 ? counts.at(id) : 0, 1) << id << " lost";

    // The cursor is kept again: a pass without new lines delivers nothing, a new line once.
    EXPECT_EQ(RegistryKey(kKey, true).getString("filename"), "current.log");
    EXPECT_EQ(static_cast<std::uint32_t>(RegistryKey(kKey, true).getInt("pos")), ReadFile(LogFile("current.log")).size());
    m_collector->CollectPass();
    EXPECT_EQ(Delivered().size(), afterMend) << "lines delivered again after the store was mended";
    AppendFile(LogFile("current.log"), Line("a6") + "\n");
    m_collector->CollectPass();
    ASSERT_EQ(Delivered().size(), afterMend + 1);
    EXPECT_EQ(Delivered().back(), "a6");

    std::size_t repeated = 0;
    for (const auto& idAndCount : DeliveryCounts())
        repeated += static_cast<std::size_t>(idAndCount.second - 1);
    RecordProperty("repeated_deliveries", static_cast<int>(repeated));
    std::printf("[ %s ] lines written 11, records delivered %zu, repeated %zu\n", fault.name, Delivered().size(),
                repeated);
    // The positions held in memory through the fault: nothing is read twice.
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(m_log.Count("registry store works again"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<StoreFault>& info) { return std::string(info.param.name); });
