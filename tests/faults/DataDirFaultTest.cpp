// Finished log files that cannot be copied into the data directory: each failed copy is logged,
// leaves no partial file behind, and the files are handed on, each exactly once, as soon as the
// copy can be made again.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/File.h>

#include "collect/CollectorFixture.h"
#include "platform/FileSystem.h"
#include "platform/RegistryKey.h"

using namespace testsupport;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw";

struct CopyFault
{
    const char* name;
    // Makes copies into `dataDir` fail; false when this machine cannot.
    std::function<bool(const std::string& dataDir)> inject;
    std::function<void(const std::string& dataDir)> mend;
};

void PrintTo(const CopyFault& fault, std::ostream* out)
{
    *out << fault.name;
}

bool Shell(const std::string& command)
{
    return RunCommand(command + kDiscardStderr) == 0;
}

const CopyFault kFaults[] = {
    // A small tmpfs on the data directory, filled to its last block by something the collector
    // does not read (a subdirectory). Needs the right to mount, which a container may lack, and
    // Linux's mount and df.
    {"FullFileSystem",
     [](const std::string& dataDir) {
         if (!Shell("mount -t tmpfs -o size=256k harvex-full '" + dataDir + "'"))
             return false;
         Shell("mkdir '" + dataDir + "/other' && head -c 1M /dev/zero > '" + dataDir + "/other/filler'");
         return RunCommand("df --output=avail '" + dataDir + "' | tail -1 | grep -qx ' *0'") == 0;
     },
     [](const std::string& dataDir) { Shell("rm -f '" + dataDir + "/other/filler'"); }},
    // Where mounting is not allowed: a directory in the copy's place fails the copy of that
    // file and, since the names after it are held back with it, of every later one.
    {"DirectoryInTheCopysPlace",
     [](const std::string& dataDir) { return Poco::File(dataDir + "/fw_1.log").createDirectory(); },
     [](const std::string& dataDir) { Poco::File(dataDir + "/fw_1.log").remove(); }},
};

class DataDirFaultTest : public CollectorFixture, public ::testing::WithParamInterface<CopyFault>
{
protected:
    void TearDown() override
    {
        if (GetParam().name == std::string("FullFileSystem"))
            Shell("umount -l '" + m_host.file("data/fw") + "'");
    }

    std::string Pending() const
    {
        RegistryKey key(kKey, true);
        return key.exists("pending") ? key.getString("pending") : std::string("(none)");
    }
};

}  // namespace

TEST_P(DataDirFaultTest, FailedCopiesAreLoggedAndHandedOnOnceTheCopyWorks)
{
    const CopyFault& fault = GetParam();
    WriteFile(LogFile("current.log"), Lines("c", 0, 2));
    SetLastWriteTime(LogFile("current.log"), 1700000000);
    m_collector->CatchUpDataDir();
    m_collector->CollectPass();
    ASSERT_EQ(Delivered(), Ids("c", 0, 2));

    const std::string dataDir = m_host.file("data/fw");
    if (!fault.inject(dataDir))
        GTEST_SKIP() << fault.name << " cannot be set up on this machine";

    // While the copies fail the product rotates twice (a few pages per file) and goes on.
    AppendFile(LogFile("current.log"), Lines("c", 2, 300));
    Poco::File(LogFile("current.log")).renameTo(LogFile("fw_1.log"));
    SetLastWriteTime(LogFile("fw_1.log"), 1700000100);
    WriteFile(LogFile("current.log"), Lines("d", 0, 300));
    Poco::File(LogFile("current.log")).renameTo(LogFile("fw_2.log"));
    SetLastWriteTime(LogFile("fw_2.log"), 1700000200);
    WriteFile(LogFile("current.log"), Lines("e", 0, 2));
    SetLastWriteTime(LogFile("current.log"), 1700000300);
    m_collector->CollectPass();
    m_collector->CollectPass();

    const auto failures = m_log.Find("Exception happened in file: CollectTesselLog", "MoveLogFileToDataDir");
    ASSERT_FALSE(failures.empty()) << "the failed copy is not logged";
    EXPECT_EQ(failures.front().level, 30000);
    EXPECT_TRUE(ListRegularFiles(dataDir).empty()) << "a partial copy was left behind";
    EXPECT_EQ(Pending(), "fw_1.log/fw_2.log");
    EXPECT_EQ(Delivered(), Ids("c", 0, 2))
        << "the new file being written waits while the tail of the old one cannot be copied";

    fault.mend(dataDir);
    AppendFile(LogFile("current.log"), Lines("e", 2, 3));
    SetLastWriteTime(LogFile("current.log"), 1700000400);
    m_collector->CollectPass();
    EXPECT_EQ(Pending(), "(none)");
    EXPECT_TRUE(ListRegularFiles(dataDir).empty());
    const std::size_t delivered = Delivered().size();
    m_collector->CollectPass();
    EXPECT_EQ(Delivered().size(), delivered) << "a file was handed on twice";

    // Every line arrives once, in the order the product wrote them.
    std::vector<std::string> written = Ids("c", 0, 300);
    for (const auto& prefix : {"d", "e"})
        for (const auto& id : Ids(prefix, 0, prefix == std::string("d") ? 300 : 3))
            written.push_back(id);
    EXPECT_EQ(Delivered(), written);
}

INSTANTIATE_TEST_SUITE_P(Faults, DataDirFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<CopyFault>& info) { return std::string(info.param.name); });
