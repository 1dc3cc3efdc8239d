// A product's folder holding links and entries that are not regular files, as a hostile product
// or a careless operator may leave them: none of them is copied or read, each is logged once
// however many passes see it, and the regular files beside them are collected as usual.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectorFixture.h"
#include "platform/FileSystem.h"
#include "platform/RegistryKey.h"

using namespace testsupport;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw";

struct OddEntry
{
    const char* name;
    const char* entry;  // its name in the product's folder
    // Puts the entry at `path`; `secret` is a file outside the folder, `inside` one in it that
    // the task's pattern does not match.
    std::function<void(const std::string& path, const std::string& secret, const std::string& inside)> place;
    bool fifo;
};

void PrintTo(const OddEntry& row, std::ostream* out)
{
    *out << row.name;
}

void Link(const std::string& target, const std::string& path)
{
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
}

const OddEntry kRows[] = {
    {"FinishedFileLinkedOutside", "fw_2.log",
     [](const std::string& path, const std::string& secret, const std::string&) { Link(secret, path); }, false},
    {"FinishedFileLinkedInside", "fw_2.log",
     [](const std::string& path, const std::string&, const std::string& inside) { Link(inside, path); }, false},
    {"FileBeingWrittenLinkedOutside", "current.log",
     [](const std::string& path, const std::string& secret, const std::string&) { Link(secret, path); }, false},
    {"FileBeingWrittenLinkedInside", "current.log",
     [](const std::string& path, const std::string&, const std::string& inside) { Link(inside, path); }, false},
    {"DanglingLink", "fw_2.log",
     [](const std::string& path, const std::string& secret, const std::string&) { Link(secret + ".gone", path); },
     false},
    {"FinishedFileLinkedToADirectory", "fw_2.log",
     [](const std::string& path, const std::string& secret, const std::string&) {
         Link(secret.substr(0, secret.rfind('/')), path);
     },
     false},
    {"FifoAsFinishedFile", "fw_2.log",
     [](const std::string& path, const std::string&, const std::string&) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
     true},
    {"FifoAsFileBeingWritten", "current.log",
     [](const std::string& path, const std::string&, const std::string&) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); },
     true},
    {"SocketAsFinishedFile", "fw_2.log",
     [](const std::string& path, const std::string&, const std::string&) { MakeSocketEntry(path); }, false},
    {"DirectoryMatchingThePattern", "fw_2.log",
     [](const std::string& path, const std::string&, const std::string&) {
         MakeDirectories(path);
         WriteFile(path + "/inner.log", "s0,a,b,c,d,e,f,g,h,i,j,k,l,m\n");
     },
     false},
};

class ProductFolderEntriesTest : public CollectorFixture, public ::testing::WithParamInterface<OddEntry>
{
protected:
    // Runs a pass, failing the test should it wait on a FIFO.
    void Pass(const OddEntry& row)
    {
        if (row.fifo)
            EXPECT_TRUE(ReturnsWithoutAFifoWriter(LogFile(row.entry), [&] { m_collector->CollectPass(); }))
                << "a pass waited for the FIFO's writer";
        else
            m_collector->CollectPass();
    }

    TempDir m_outside;
};

}  // namespace

TEST_P(ProductFolderEntriesTest, IsNeitherCopiedNorReadAndIsLoggedOnce)
{
    const OddEntry& row = GetParam();
    const bool replacesCurrent = std::string(row.entry) == "current.log";
    // Lines whose first field starts with "s": none of them may ever reach a record.
    const std::string secret = m_outside.file("secret.csv");
    WriteFile(secret, Lines("s", 0, 5));
    const std::string inside = LogFile("notes.txt");
    WriteFile(inside, Lines("s", 5, 10));

    WriteFile(LogFile("fw_1.log"), Lines("r", 0, 3));
    SetLastWriteTime(LogFile("fw_1.log"), 1700000000);
    if (!replacesCurrent)
        WriteFile(LogFile("current.log"), Lines("c", 0, 2));
    row.place(LogFile(row.entry), secret, inside);

    m_collector->CatchUpDataDir();
    Pass(row);
    // The product goes on: more of the current file where it is real, another finished file
    // where it is not (a finished file beside a real one would make it read again from its
    // start, the cursor holding one file).
    if (replacesCurrent)
    {
        WriteFile(LogFile("fw_3.log"), Lines("t", 0, 2));
        SetLastWriteTime(LogFile("fw_3.log"), 1700000100);
    }
    else
    {
        AppendFile(LogFile("current.log"), Lines("c", 2, 4));
    }
    Pass(row);
    Pass(row);

    const std::vector<std::string> expected =
        replacesCurrent ? std::vector<std::string>{"r0", "r1", "r2", "t0", "t1"}
                        : std::vector<std::string>{"r0", "r1", "r2", "c0", "c1", "c2", "c3"};
    EXPECT_EQ(Delivered(), expected) << "the regular files are collected, nothing else";
    EXPECT_EQ(ReadRecords(m_host.file("tavrix/out/records.log")).find("|s"), std::string::npos);

    const auto lines = m_log.Find(std::string("log\\fw\\") + row.entry, "PassOverLogEntry");
    ASSERT_EQ(lines.size(), 1u) << "one line per name over every pass";
    EXPECT_EQ(lines.front().level, 30000);
    EXPECT_EQ(m_log.Count("", "PassOverLogEntry"), 1u);

    EXPECT_EQ(GetEntryKind(DataFile(row.entry)), EntryKind::Missing) << "nothing of it in the data directory";
    EXPECT_EQ(ReadFile(secret), Lines("s", 0, 5));
    EXPECT_EQ(ReadFile(inside), Lines("s", 5, 10));
    EXPECT_NE(GetEntryKind(LogFile(row.entry)), EntryKind::Missing) << "the product's entry is left alone";
    EXPECT_EQ(m_log.Count("Exception happened"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Entries, ProductFolderEntriesTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<OddEntry>& info) { return std::string(info.param.name); });

using ProductFolder = CollectorFixture;

// An operator may put the product's folder in place as a link: only what is in it is judged.
TEST_F(ProductFolder, ALinkedFolderIsCollectedAsUsual)
{
    TempDir real;
    ASSERT_EQ(0, ::rmdir(m_host.file("log/fw").c_str()));
    ASSERT_EQ(0, ::symlink(real.path().c_str(), m_host.file("log/fw").c_str()));
    WriteFile(LogFile("fw_1.log"), Lines("r", 0, 3));
    SetLastWriteTime(LogFile("fw_1.log"), 1700000000);
    WriteFile(LogFile("current.log"), Lines("c", 0, 2));

    m_collector->CatchUpDataDir();
    m_collector->CollectPass();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"r0", "r1", "r2", "c0", "c1"}));
    EXPECT_EQ(m_log.Count("", "PassOverLogEntry"), 0u);
    EXPECT_EQ(ReadFile(real.file("fw_1.log")), Lines("r", 0, 3)) << "finished files stay with the product";
}

// A finished file found regular, owed a copy, and replaced by a link before the copy is made.
TEST_F(ProductFolder, AFileOwedACopyAndReplacedByALinkIsDroppedFromTheOwed)
{
    TempDir outside;
    WriteFile(outside.file("secret.csv"), Lines("s", 0, 3));
    WriteFile(LogFile("fw_2.log"), Lines("r", 0, 2));
    SetLastWriteTime(LogFile("fw_2.log"), 1700000000);
    std::vector<std::string> changed;
    m_collector->GetChangedFiles(changed);
    ASSERT_EQ(changed, std::vector<std::string>({"fw_2.log"}));
    ASSERT_EQ(RegistryKey(kKey, true).getString("pending"), "fw_2.log");

    ASSERT_EQ(0, ::unlink(LogFile("fw_2.log").c_str()));
    ASSERT_EQ(0, ::symlink(outside.file("secret.csv").c_str(), LogFile("fw_2.log").c_str()));
    m_collector->CollectPass();
    m_collector->CollectPass();
    EXPECT_TRUE(Delivered().empty());
    EXPECT_FALSE(RegistryKey(kKey, true).exists("pending"));
    EXPECT_EQ(m_log.Count("fw_2.log", "PassOverLogEntry"), 1u);
    EXPECT_EQ(GetEntryKind(DataFile("fw_2.log")), EntryKind::Missing);
}

// A product that makes entries without end cannot make the collector remember, or log, without
// end: past the bound one line says so, and then nothing more.
TEST_F(ProductFolder, PassedOverNamesAreBounded)
{
    for (int i = 0; i < 1005; ++i)
        ASSERT_EQ(0, ::symlink("/nowhere", LogFile("fw_" + std::to_string(i) + ".log").c_str()));
    m_collector->CollectPass();
    m_collector->CollectPass();
    EXPECT_EQ(m_log.Count("not a regular file: ", "PassOverLogEntry"), 1000u);
    EXPECT_EQ(m_log.Count("no longer named one by one", "PassOverLogEntry"), 1u);
    EXPECT_EQ(m_log.Count("", "PassOverLogEntry"), 1001u);
}
