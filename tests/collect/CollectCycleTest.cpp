#include "collect/CollectorFixture.h"

#include "platform/DirectorySearch.h"
#include "platform/FileSystem.h"
#include "platform/RegistryKey.h"

using namespace testsupport;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\fw";

std::uint64_t Size(const std::string& text)
{
    return text.size();
}

// Turns the key into one an earlier version wrote: the last cursor on the file being written,
// with or without the identity and 32-byte hash it kept (here of some other file).
void MakeEarlierKey(const std::string& keyName, bool otherFingerprint)
{
    RegistryKey key(keyName, false);
    for (const char* name : {"wpos", "wposhigh", "wtime", "wfileid", "whead", "wwindow", "wdone"})
        key.deleteValue(name);
    if (otherFingerprint)
    {
        key.setString("fileid", "1:2");
        key.setInt("fphash", 12345);
    }
}

}  // namespace

using CollectCycle = CollectorFixture;

TEST_F(CollectCycle, CatchUpCreatesAMissingDataDirectoryAndReadsNothing)
{
    m_collector->CatchUpDataDir();
    EXPECT_TRUE(DirectoryExists(m_host.file("data/fw")));
    EXPECT_TRUE(Delivered().empty());
}

TEST_F(CollectCycle, CatchUpResumesTheCursorFileAndReadsTheOthersWhole)
{
    MakeDirectories(m_host.file("data/fw"));
    const std::string first = Lines("a", 0, 3);
    WriteFile(DataFile("fw_1.log"), first);
    WriteFile(DataFile("fw_2.log"), Lines("b", 0, 2));
    const std::uint64_t afterOneLine = Size(Line("a0") + "\n");
    m_collector->SaveFileAndCursor("fw_1.log", afterOneLine);

    m_collector->CatchUpDataDir();
    std::vector<std::string> expected = Ids("a", 1, 3);
    for (const auto& id : Ids("b", 0, 2))
        expected.push_back(id);
    EXPECT_EQ(Delivered(), expected);
    EXPECT_TRUE(ListRegularFiles(m_host.file("data/fw")).empty());
}

TEST_F(CollectCycle, CatchUpReadsEveryFileWholeWhenTheCursorIsNotOnTheFirst)
{
    MakeDirectories(m_host.file("data/fw"));
    WriteFile(DataFile("fw_1.log"), Lines("a", 0, 2));
    WriteFile(DataFile("fw_2.log"), Lines("b", 0, 2));
    m_collector->SaveFileAndCursor("fw_2.log", Size(Line("b0") + "\n"));
    m_collector->CatchUpDataDir();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0", "a1", "b0", "b1"}));
}

TEST_F(CollectCycle, APassContinuesTheRotatedFileFromTheSavedPosition)
{
    // The product wrote two lines, the module read them, the product wrote a third, then
    // rotated: the finished copy goes on after the second line, the new file from its start.
    const std::string written = Lines("a", 0, 2);
    WriteFile(LogFile("current.log"), written);
    SetLastWriteTime(LogFile("current.log"), 1700000000);
    m_collector->ReadCurrentWritingFile();
    ASSERT_EQ(Delivered(), Ids("a", 0, 2));

    AppendFile(LogFile("current.log"), Lines("a", 2, 3));
    ASSERT_EQ(std::rename(LogFile("current.log").c_str(), LogFile("fw_1.log").c_str()), 0);
    SetLastWriteTime(LogFile("fw_1.log"), 1700000010);
    WriteFile(LogFile("current.log"), Lines("n", 0, 2));

    m_collector->CatchUpDataDir();
    m_collector->CollectPass();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0", "a1", "a2", "n0", "n1"}));
    EXPECT_TRUE(ListRegularFiles(m_host.file("data/fw")).empty());
    EXPECT_EQ(ReadFile(LogFile("fw_1.log")), Lines("a", 0, 3)) << "finished files stay with the product";

    // Nothing new: a second pass uploads nothing.
    m_collector->CollectPass();
    EXPECT_EQ(Delivered().size(), 5u);
}

TEST_F(CollectCycle, TheContinuationIsKnownByItsBytesNotOnlyByItsTime)
{
    // Read, then (before the next pass) rotated without a further write, a new file written
    // and rotated too: the first copy is not newer than the read, the second is.
    WriteFile(LogFile("current.log"), Lines("a", 0, 3));
    SetLastWriteTime(LogFile("current.log"), 1700000000);
    m_collector->ReadCurrentWritingFile();
    ASSERT_EQ(std::rename(LogFile("current.log").c_str(), LogFile("fw_1.log").c_str()), 0);
    WriteFile(LogFile("current.log"), Lines("b", 0, 4));
    ASSERT_EQ(std::rename(LogFile("current.log").c_str(), LogFile("fw_2.log").c_str()), 0);
    SetLastWriteTime(LogFile("fw_2.log"), 1700000050);
    WriteFile(LogFile("current.log"), Lines("c", 0, 1));

    m_collector->CatchUpDataDir();
    m_collector->CollectPass();
    std::vector<std::string> expected = Ids("a", 0, 3);
    for (const char* prefix : {"b", "c"})
        for (const auto& id : Ids(prefix, 0, prefix[0] == 'b' ? 4 : 1))
            expected.push_back(id);
    EXPECT_EQ(Delivered(), expected);
}

TEST_F(CollectCycle, WritingFileIsReadFromTheStartWhenTheCursorCannotBeTrusted)
{
    struct Row
    {
        const char* name;
        std::function<void(CCollectTesselLog&, const std::string& key)> arrange;
        std::vector<std::string> expected;
    };
    // Each row starts from a file holding a0..a3 with the cursor after a1.
    const std::vector<Row> rows = {
        {"a cursor saved on a data file leaves the cursor of the file being written",
         [](CCollectTesselLog& c, const std::string&) { c.SaveFileAndCursor("fw_9.log", 10); }, Ids("a", 2, 4)},
        {"trusted cursor goes on", [](CCollectTesselLog&, const std::string&) {}, Ids("a", 2, 4)},
        {"key of an earlier version without fingerprint is trusted",
         [](CCollectTesselLog&, const std::string& key) { MakeEarlierKey(key, false); }, Ids("a", 2, 4)},
        {"key of an earlier version with a fingerprint of another file",
         [](CCollectTesselLog&, const std::string& key) { MakeEarlierKey(key, true); }, Ids("a", 0, 4)},
    };
    int rowNumber = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A task of its own per row: its own file and key.
        LogTaskConfig task = Task();
        task.LogName = "current" + std::to_string(rowNumber) + ".log";
        task.RegistryLocation = "\\row" + std::to_string(rowNumber);
        ++rowNumber;
        auto collector = MakeCollector(&task);
        WriteFile(LogFile(task.LogName), Lines("a", 0, 2));
        collector->ReadCurrentWritingFile();
        AppendFile(LogFile(task.LogName), Lines("a", 2, 4));
        const std::size_t before = Delivered().size();
        row.arrange(*collector, collector->RegistryKeyName());
        // A collector reads its key once; a new one sees what the row changed in the store.
        collector = MakeCollector(&task);
        collector->ReadCurrentWritingFile();
        const auto delivered = Delivered();
        EXPECT_EQ(std::vector<std::string>(delivered.begin() + static_cast<std::ptrdiff_t>(before), delivered.end()),
                  row.expected);
    }
}

TEST_F(CollectCycle, AFileShorterThanTheCursorOrReplacedIsReadFromItsStart)
{
    WriteFile(LogFile("current.log"), Lines("a", 0, 5));
    m_collector->ReadCurrentWritingFile();
    ASSERT_EQ(Delivered().size(), 5u);

    // Emptied and rewritten with fewer bytes than the cursor.
    WriteFile(LogFile("current.log"), Lines("b", 0, 2));
    m_collector->ReadCurrentWritingFile();
    // Replaced by a new file that has already grown past the old position.
    ASSERT_EQ(std::rename(LogFile("current.log").c_str(), LogFile("old.txt").c_str()), 0);
    WriteFile(LogFile("current.log"), Lines("c", 0, 6));
    m_collector->ReadCurrentWritingFile();
    // Rewritten in place (same file), grown past the position with other bytes.
    {
        std::FILE* file = std::fopen(LogFile("current.log").c_str(), "r+");
        ASSERT_NE(file, nullptr);
        const std::string other = Lines("d", 0, 7);
        std::fwrite(other.data(), 1, other.size(), file);
        std::fclose(file);
    }
    m_collector->ReadCurrentWritingFile();

    std::vector<std::string> expected = Ids("a", 0, 5);
    for (const char* prefix : {"b", "c", "d"})
    {
        const int count = prefix[0] == 'b' ? 2 : prefix[0] == 'c' ? 6 : 7;
        for (const auto& id : Ids(prefix, 0, count))
            expected.push_back(id);
    }
    EXPECT_EQ(Delivered(), expected);
}

TEST_F(CollectCycle, ReadersHandleLineEndsAndRejectedLines)
{
    // CRLF, a rejected short line, an empty line, and a last line without line end in a file
    // its writer left alone: that line is taken as it stands.
    const std::string text = Line("a0") + "\r\n" + "short,line\n" + "\n" + Line("a1") + "\n" + Line("a2");
    WriteFile(LogFile("current.log"), text);
    SetLastWriteTime(LogFile("current.log"), 1700000000);
    m_collector->ReadCurrentWritingFile();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0", "a1", "a2"}));
    const auto records = ReadRecordLines(m_host.file("tavrix/out/records.log"));
    EXPECT_EQ(records[0], "t|a0|a|b|c|d|e|f|g|h|i|j|k|l|m");
    RegistryKey key(kKey, true);
    EXPECT_EQ(static_cast<std::uint32_t>(key.getInt("pos")), text.size());
    EXPECT_EQ(key.getString("filename"), "current.log");
}

TEST_F(CollectCycle, APartLineOfAFileBeingWrittenWaitsForItsLineEnd)
{
    const std::string line = Line("a1");
    WriteFile(LogFile("current.log"), Line("a0") + "\n" + line.substr(0, 10));
    m_collector->ReadCurrentWritingFile();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0"}));
    AppendFile(LogFile("current.log"), line.substr(10) + "\n");
    m_collector->ReadCurrentWritingFile();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0", "a1"}));
}

TEST_F(CollectCycle, ALineWhoseSplitPassesItsEndIsSkippedWithOneWarning)
{
    LogTaskConfig task = Task();
    task.Mobilesize = 2;  // "x," then needs one more character after the comma
    auto collector = MakeCollector(&task);
    const std::string good = "a0,_1,_2,_3,_4,_5,_6,_7,_8,_9,_10,_11,_12,_13";
    const std::string overrun = "bad,_1,_2,_3,_4,_5,_6,_7,_8,_9,_10,_11,_12,";
    MakeDirectories(m_host.file("data/fw"));
    WriteFile(DataFile("fw_1.log"), good + "\n" + overrun + "\n" + overrun + "\n" + good + "\n");
    collector->ReadDataDirFile("fw_1.log", 0);
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0", "a0"}));
    EXPECT_FALSE(PathExists(DataFile("fw_1.log")));
    EXPECT_EQ(m_log.Find("lines skipped because the split passed their end: 2", "ReadDataDirFile").size(), 1u);

    WriteFile(LogFile("current.log"), overrun + "\n" + good + "\n");
    collector->ReadCurrentWritingFile();
    EXPECT_EQ(Delivered().size(), 3u);
    EXPECT_EQ(m_log.Find("lines skipped", "ReadCurrentWritingFile").size(), 1u);
}

// An Index that takes a 1 MiB field a thousand times would make a record of 3 GB: the line is
// skipped with one warning per file read, and the lines after it are uploaded, in the file
// being written and in a finished file alike.
TEST_F(CollectCycle, ALineWhoseRecordWouldBeTooLargeIsSkippedWithOneWarning)
{
    LogTaskConfig task = Task();
    task.Index = "0";
    for (int i = 1; i < 1000; ++i)
        task.Index += ";0";
    auto collector = MakeCollector(&task);
    const std::string huge = Line(std::string(1u << 20, 'x'));
    MakeDirectories(m_host.file("data/fw"));
    WriteFile(DataFile("fw_1.log"), Line("a0") + "\n" + huge + "\n" + huge + "\n" + Line("a1") + "\n");
    collector->ReadDataDirFile("fw_1.log", 0);
    EXPECT_EQ(Delivered(), Ids("a", 0, 2));
    EXPECT_FALSE(PathExists(DataFile("fw_1.log")));
    EXPECT_EQ(m_log.Find("lines skipped because their record would pass 64 MiB or memory ran out: 2, file: ",
                         "ReadDataDirFile").size(), 1u);

    WriteFile(LogFile("current.log"), huge + "\n" + Line("b0") + "\n");
    collector->ReadCurrentWritingFile();
    EXPECT_EQ(Delivered(), std::vector<std::string>({"a0", "a1", "b0"}));
    EXPECT_EQ(m_log.Find("lines skipped because their record would pass 64 MiB or memory ran out: 1, file: ",
                         "ReadCurrentWritingFile").size(), 1u);
    EXPECT_EQ(m_log.Count("Exception happened"), 0u);
}

TEST_F(CollectCycle, AStopAtACheckpointLeavesTheDataFileWithItsCursor)
{
    MakeDirectories(m_host.file("data/fw"));
    WriteFile(DataFile("fw_1.log"), Lines("a", 0, 2500));
    m_collector->notifyStop();
    m_collector->ReadDataDirFile("fw_1.log", 0);
    EXPECT_EQ(Delivered().size(), 1000u);
    ASSERT_TRUE(PathExists(DataFile("fw_1.log")));
    std::string name;
    std::uint64_t position = 0;
    ASSERT_TRUE(m_collector->FindFileAndCursor(name, position));
    EXPECT_EQ(name, "fw_1.log");
    EXPECT_EQ(position, Size(Lines("a", 0, 1000)));

    // The next start resumes it there.
    auto next = MakeCollector();
    next->CatchUpDataDir();
    EXPECT_EQ(Delivered().size(), 2500u);
    EXPECT_EQ(Delivered().back(), "a2499");
    EXPECT_FALSE(PathExists(DataFile("fw_1.log")));
}

TEST_F(CollectCycle, FinishedFilesAreCopiedWithTheirTimeAndRetriedAfterAFailedCopy)
{
    m_collector->MoveLogFileToDataDir();
    EXPECT_FALSE(DirectoryExists(m_host.file("data/fw"))) << "nothing to move creates nothing";

    WriteFile(LogFile("fw_1.log"), Lines("a", 0, 2));
    WriteFile(LogFile("fw_2.log"), Lines("b", 0, 2));
    SetLastWriteTime(LogFile("fw_1.log"), 1700000000);
    SetLastWriteTime(LogFile("fw_2.log"), 1700000100);
    // A directory where the second copy must go makes that copy fail.
    MakeDirectories(DataFile("fw_2.log"));
    m_collector->MoveLogFileToDataDir();
    EXPECT_EQ(ReadFile(DataFile("fw_1.log")), Lines("a", 0, 2));
    EXPECT_EQ(m_log.Find("Exception happened in file: CollectTesselLog", "MoveLogFileToDataDir").size(), 1u);

    RemoveAll(DataFile("fw_2.log"));
    RemoveAll(DataFile("fw_1.log"));
    m_collector->MoveLogFileToDataDir();
    EXPECT_EQ(ReadFile(DataFile("fw_2.log")), Lines("b", 0, 2)) << "the failed copy is handed on again";
    EXPECT_FALSE(PathExists(DataFile("fw_1.log"))) << "a file copied once is not copied again";
    std::vector<FoundFile> found;
    ASSERT_TRUE(SearchDirectory(m_host.file("data/fw"), "*", found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].lastWriteUtc, 1700000100);

    m_collector->MoveLogFileToDataDir();
    EXPECT_FALSE(PathExists(DataFile("fw_1.log")));
}

// The file being written against its fingerprint, with fixed-width lines that all end alike:
// every file has the same bytes before every line end, so only the head tells files apart.
TEST_F(CollectCycle, TheFileBeingWrittenIsKnownByItsHeadWhateverTheProductDid)
{
    const auto fixed = [](const std::string& prefix, int from, int to) {
        std::string text;
        char id[16];
        for (int i = from; i < to; ++i)
        {
            std::snprintf(id, sizeof id, "%s%06d", prefix.c_str(), i);
            text += Line(id) + "\n";
        }
        return text;
    };
    const auto fixedIds = [](const std::string& prefix, int from, int to) {
        std::vector<std::string> ids;
        char id[16];
        for (int i = from; i < to; ++i)
        {
            std::snprintf(id, sizeof id, "%s%06d", prefix.c_str(), i);
            ids.push_back(id);
        }
        return ids;
    };
    const auto join = [](std::vector<std::string> first, const std::vector<std::string>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    struct Row
    {
        const char* name;
        // Acts on the product's folder after its file being written (100 lines of "a") was read.
        std::function<void(const std::string& folder)> act;
        std::vector<std::string> expected;  // delivered by the passes after the act
    };
    const std::vector<Row> rows = {
        {"appended to", [&](const std::string& d) { AppendFile(d + "/current.log", fixed("a", 100, 120)); },
         fixedIds("a", 100, 120)},
        {"truncated in place and written again, past the old position",
         [&](const std::string& d) {
             WriteFile(d + "/current.log", "");
             AppendFile(d + "/current.log", fixed("b", 0, 200));
         },
         fixedIds("b", 0, 200)},
        {"truncated in place and written again to the same size",
         [&](const std::string& d) { WriteFile(d + "/current.log", fixed("b", 0, 100)); }, fixedIds("b", 0, 100)},
        {"replaced by a new file past the old position",
         [&](const std::string& d) {
             ASSERT_EQ(std::rename((d + "/current.log").c_str(), (d + "/kept.txt").c_str()), 0);
             WriteFile(d + "/current.log", fixed("b", 0, 150));
         },
         fixedIds("b", 0, 150)},
        {"rotated after more lines, the new file as long as the old position",
         [&](const std::string& d) {
             AppendFile(d + "/current.log", fixed("a", 100, 200));
             ASSERT_EQ(std::rename((d + "/current.log").c_str(), (d + "/fw_1.log").c_str()), 0);
             WriteFile(d + "/current.log", fixed("b", 0, 100));
         },
         join(fixedIds("a", 100, 200), fixedIds("b", 0, 100))},
        {"an unrelated finished file arrives while the file being written goes on",
         [&](const std::string& d) {
             WriteFile(d + "/fw_0.log", fixed("o", 0, 50));
             AppendFile(d + "/current.log", fixed("a", 100, 110));
         },
         join(fixedIds("o", 0, 50), fixedIds("a", 100, 110))},
        {"the same bytes written again in place, and more after them",
         [&](const std::string& d) { WriteFile(d + "/current.log", fixed("a", 0, 130)); }, fixedIds("a", 100, 130)},
    };
    int rowNumber = 0;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogTaskConfig task = Task();
        task.FileName = "fw" + std::to_string(rowNumber);
        task.FilePath = "\\data\\fw" + std::to_string(rowNumber) + "\\";
        task.RegistryLocation = "\\fingerprint" + std::to_string(rowNumber);
        ++rowNumber;
        const std::string folder = m_host.file("log/" + task.FileName);
        MakeDirectories(folder);
        auto collector = MakeCollector(&task);
        WriteFile(folder + "/current.log", fixed("a", 0, 100));
        collector->CatchUpDataDir();
        collector->CollectPass();
        const std::size_t before = Delivered().size();
        row.act(folder);
        collector->CollectPass();
        collector->CollectPass();
        const auto delivered = Delivered();
        EXPECT_EQ(std::vector<std::string>(delivered.begin() + static_cast<std::ptrdiff_t>(before), delivered.end()),
                  row.expected);
    }
}
