// The file layer on Windows, checked through the wide API directly: what the product may do
// to its files while the module holds them, and what is refused.
#include <Poco/Exception.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FilePermissions.h"
#include "platform/FileSystem.h"
#include "platform/ReadOnlyFile.h"
#include "platform/WideFiles_win32.h"
#include "support/TestSupport.h"

using widefiles::Wide;

namespace {

// A handle the test holds the way some other program would.
class CHeld
{
public:
    // OPEN_ALWAYS opens the file or creates it when it is missing, so one class can play a writer
    // starting a new log and a reader of an existing one. The share argument says what other
    // handles may do while this one is open.
    CHeld(const std::string& path, DWORD access, DWORD share)
        : m_hFile(::CreateFileW(Wide(path).c_str(), access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~CHeld()
    {
        // A failed CreateFileW gives INVALID_HANDLE_VALUE and not null, so that is the value to
        // compare with.
        if (m_hFile != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_hFile);
    }
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    // Moves to the end first, so repeated calls add up. True only when the whole text was written;
    // the handle needs GENERIC_WRITE.
    bool Append(const std::string& text)
    {
        DWORD written = 0;
        LARGE_INTEGER zero = {};
        return ::SetFilePointerEx(m_hFile, zero, nullptr, FILE_END) &&
               ::WriteFile(m_hFile, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }

private:
    HANDLE m_hFile;
};

// Returns false when Windows refuses, without throwing, because some tests expect the refusal. A
// file already under the new name is replaced.
bool Rename(const std::string& from, const std::string& to)
{
    return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Needs the consent of the handles already open on the file: one that does not share deleting
// makes this return false.
bool Delete(const std::string& path)
{
    return ::DeleteFileW(Wide(path).c_str()) != 0;
}

// Starts from the beginning wherever the offset stands and leaves it at the end. Read gives 0 at
// the end and -1 on failure, and both stop the loop. A failed Seek returns a text that matches
// none of the expected contents.
std::string ReadAll(CReadOnlyFile& file)
{
    std::string content;
    char buffer[256];
    if (!file.Seek(0))
        return "<seek failed>";
    for (std::ptrdiff_t got; (got = file.Read(buffer, sizeof buffer)) > 0;)
        content.append(buffer, static_cast<std::size_t>(got));
    return content;
}

// The product rotates by renaming its file and starting a new one, and deletes old ones, while
// a pass holds the file open; the pass must not be in its way.
TEST(ReadOnlyFileWin32, TheProductRenamesAndDeletesAFileWhileAPassHoldsItOpen)
{
    testsupport::TempDir dir;
    const std::string current = dir.file("current.log");
    widefiles::Write(Wide(current), "first\n");

    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(current));
    CReadOnlyFile::Status before;
    // Taken before the rename, to be compared with what the same handle reports afterwards.
    ASSERT_TRUE(file.GetStatus(before));

    // Renaming an open file works only if the handle that holds it shares deleting, so this checks
    // how Open asked for the file.
    EXPECT_TRUE(Rename(current, dir.file("current.log.1"))) << "rename refused: " << ::GetLastError();
    {
        // The old name is free again, so this creates a new file. The block closes the handle
        // before the content is read back at the end.
        CHeld fresh(current, GENERIC_WRITE, FILE_SHARE_READ);
        EXPECT_TRUE(fresh.IsOpen()) << "a new file under the old name";
        EXPECT_TRUE(fresh.Append("second\n"));
    }
    // The content stays reachable through the handle that is still open, which the checks below
    // rely on.
    EXPECT_TRUE(Delete(dir.file("current.log.1"))) << "delete refused: " << ::GetLastError();

    // The open file is still the one that was opened, and still readable.
    CReadOnlyFile::Status after;
    ASSERT_TRUE(file.GetStatus(after));
    EXPECT_EQ(after.identity, before.identity);
    EXPECT_EQ(ReadAll(file), "first\n");
    file.Close();
    // The name now leads to the new file, while the handle above still gave the old content.
    EXPECT_EQ(widefiles::Read(Wide(current)), "second\n");
}

// The same rotation against a reader that leaves out FILE_SHARE_DELETE: the product is stopped,
// which is what the test above would see if the module opened its files that way.
TEST(ReadOnlyFileWin32, AReaderWithoutShareDeleteStopsTheProduct)
{
    testsupport::TempDir dir;
    const std::string current = dir.file("current.log");
    widefiles::Write(Wide(current), "first\n");
    // Sharing both reading and writing is not enough: renaming and deleting ask for delete access,
    // which this handle does not grant.
    CHeld reader(current, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.IsOpen());
    EXPECT_FALSE(Rename(current, dir.file("current.log.1")));
    EXPECT_FALSE(Delete(current));
}

// A product that writes through a handle that shares only reading can still be read, and goes
// on writing while the file is open.
TEST(ReadOnlyFileWin32, OpensAFileTheProductHoldsOpenForWriting)
{
    testsupport::TempDir dir;
    const std::string current = dir.file("current.log");
    // Windows checks sharing both ways. The reader may ask for reading only, since no more is
    // shared here, and must itself share writing, since this handle already has write access.
    CHeld product(current, GENERIC_WRITE, FILE_SHARE_READ);
    ASSERT_TRUE(product.IsOpen());
    ASSERT_TRUE(product.Append("one\n"));
    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(current));
    // Written after the file was opened, so the read below also shows that the open handle sees
    // later additions.
    EXPECT_TRUE(product.Append("two\n"));
    EXPECT_EQ(ReadAll(file), "one\ntwo\n");
}

TEST(ReadOnlyFileWin32, ReadsSeeksAndReportsStatus)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("a.log");
    widefiles::Write(Wide(path), "0123456789");
    widefiles::SetTimes(Wide(path), 1650000000, 1650000000);

    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    char buffer[16];
    ASSERT_EQ(4, file.Read(buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    // From position 7 only "789" is left of the ten bytes, so three come back although eight were
    // asked for.
    ASSERT_EQ(3, file.ReadAt(7, buffer, 8));
    EXPECT_EQ("789", std::string(buffer, 3));
    // The first Read stopped at 4, so "45" follows. Had ReadAt moved the offset, it would stand at
    // the end and this would give 0.
    ASSERT_EQ(2, file.Read(buffer, 2)) << "ReadAt left the offset alone";
    EXPECT_EQ("45", std::string(buffer, 2));
    ASSERT_TRUE(file.Seek(9));
    ASSERT_EQ(1, file.Read(buffer, 8));
    EXPECT_EQ('9', buffer[0]);
    // Nothing left to read gives 0, also for a position far past the end. The closed file further
    // down gives -1 instead.
    EXPECT_EQ(0, file.Read(buffer, 8));
    EXPECT_EQ(0, file.ReadAt(100, buffer, 8));

    CReadOnlyFile::Status status;
    ASSERT_TRUE(file.GetStatus(status));
    EXPECT_EQ(10u, status.size);
    EXPECT_EQ(1650000000, status.lastWriteUtc);

    // Another file has another identity; the same file under a second handle the same one.
    widefiles::Write(Wide(dir.file("b.log")), "b");
    CReadOnlyFile other;
    // The first file is still open here, so both exist at the same time and their identities are
    // compared while both are in use.
    ASSERT_TRUE(other.Open(dir.file("b.log")));
    CReadOnlyFile::Status otherStatus;
    ASSERT_TRUE(other.GetStatus(otherStatus));
    EXPECT_NE(status.identity, otherStatus.identity);
    CReadOnlyFile again;
    ASSERT_TRUE(again.Open(path));
    CReadOnlyFile::Status againStatus;
    ASSERT_TRUE(again.GetStatus(againStatus));
    EXPECT_EQ(status.identity, againStatus.identity);

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // A closed object answers with -1 or false and does not throw.
    EXPECT_EQ(-1, file.Read(buffer, 1));
    EXPECT_EQ(-1, file.ReadAt(0, buffer, 1));
    EXPECT_FALSE(file.Seek(0));
    EXPECT_FALSE(file.GetStatus(status));
}

// What a product's folder or a policy may name besides a regular file.
TEST(FileSystemWin32, OnlyARegularFileOfItsOwnIsOpenedCopiedOrPrepared)
{
    testsupport::TempDir dir;
    widefiles::Write(Wide(dir.file("plain.log")), "plain\n");
    widefiles::MakeDirectory(Wide(dir.file("sub.log")));
    // The backslash row swaps the one separator that follows the directory's path, so
    // "dir/plain.log" is looked up as "dir\plain.log". The device and pipe rows need no setup,
    // because Windows tells these by their names.
    const struct
    {
        const char* name;
        std::string path;
        EntryKind kind;
    } rows[] = {
        {"regular file", dir.file("plain.log"), EntryKind::RegularFile},
        {"regular file with backslashes", dir.file("plain.log").replace(dir.path().size(), 1, "\\"),
         EntryKind::RegularFile},
        {"directory", dir.file("sub.log"), EntryKind::Directory},
        {"missing", dir.file("missing.log"), EntryKind::Missing},
        {"missing directory", dir.file("none/missing.log"), EntryKind::Missing},
        {"device name in a folder", dir.file("NUL"), EntryKind::Device},
        {"serial port", "COM1", EntryKind::Device},
        {"device namespace", "\\\\.\\NUL", EntryKind::Device},
        {"named pipe", "\\\\.\\pipe\\harvex-none", EntryKind::Fifo},
        {"empty path", "", EntryKind::Missing},
    };
    const std::string target = dir.file("copy.log");
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(GetEntryKind(row.path)), static_cast<int>(row.kind));
        // One flag serves as the expected result of opening, copying and preparing: a regular file
        // passes all three, and no other kind passes the first two.
        const bool regular = row.kind == EntryKind::RegularFile;
        // Stays open until the end of the round, so the copy below is made while this handle holds
        // the source.
        CReadOnlyFile file;
        EXPECT_EQ(file.Open(row.path), regular);

        // Put back in each round, because the regular rows replace it with "plain\n".
        widefiles::Write(Wide(target), "older copy\n");
        bool threw = false;
        try
        {
            CopyFileKeepingTime(row.path, target);
        }
        catch (const Poco::FileNotFoundException&)
        {
            // The more special type is caught first, as it is a Poco::Exception too. Only rows of
            // kind Missing may arrive here.
            threw = true;
            EXPECT_EQ(static_cast<int>(row.kind), static_cast<int>(EntryKind::Missing));
        }
        catch (const Poco::Exception& error)
        {
            threw = true;
            // The empty path may fail with either exception, so no message is demanded of it. A
            // missing file with a name has to reach the handler above.
            if (!row.path.empty())
            {
                EXPECT_NE(error.message().find("not a regular file"), std::string::npos) << error.displayText();
            }
        }
        EXPECT_EQ(threw, !regular);
        EXPECT_EQ(widefiles::Read(Wide(target)), regular ? "plain\n" : "older copy\n");
        EXPECT_FALSE(widefiles::Exists(Wide(target + kPartialCopySuffix)));

        // Missing rows are left out, so nothing is settled here about preparing a file that does
        // not exist.
        if (row.kind != EntryKind::Missing && !row.path.empty())
        {
            EXPECT_EQ(PrepareOwnerWritableFile(row.path), regular);
        }
    }
    // The regular file was opened, copied and prepared twice, and none of this may change its
    // content.
    EXPECT_EQ(widefiles::Read(Wide(dir.file("plain.log"))), "plain\n");
}

TEST(FileSystemWin32, PathExistsIsDirectoryAndCreateDirectories)
{
    testsupport::TempDir dir;
    widefiles::Write(Wide(dir.file("file")), "x");
    // Both separators in one path and one more at the end, with three levels to make. The second
    // call finds them there and has to succeed as well.
    CreateDirectories(dir.file("a\\b/c\\"));
    EXPECT_NO_THROW(CreateDirectories(dir.file("a\\b/c\\")));
    EXPECT_THROW(CreateDirectories(dir.file("file")), Poco::Exception);
    EXPECT_THROW(CreateDirectories(""), Poco::Exception);
    // The directory is looked up under two spellings that differ from the one it was made with.
    const struct
    {
        const char* name;
        std::string path;
        bool exists;
        bool directory;
    } rows[] = {
        {"file", dir.file("file"), true, false},
        {"made directory", dir.file("a/b/c"), true, true},
        {"made directory with a trailing separator", dir.file("a\\b\\c\\"), true, true},
        {"missing", dir.file("missing"), false, false},
        {"empty path", "", false, false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(PathExists(row.path), row.exists);
        EXPECT_EQ(IsDirectory(row.path), row.directory);
    }
}

TEST(FileSystemWin32, CopyKeepsBothTimesAndReplacesOlderCopiesReadOnlyOnesToo)
{
    testsupport::TempDir dir;
    const std::string source = dir.file("finished.log");
    const std::string target = dir.file("copy.log");
    widefiles::Write(Wide(source), "first\n");
    // The write time comes first and the access time second, as the two checks below show. They
    // differ, so a copy that mixed them up would be noticed.
    widefiles::SetTimes(Wide(source), 1600000000, 1500000000);
    CopyFileKeepingTime(source, target);
    // Times first: reading the copy may move its access time.
    EXPECT_EQ(widefiles::LastWrite(Wide(target)), 1600000000);
    EXPECT_EQ(widefiles::LastAccess(Wide(target)), 1500000000);
    EXPECT_EQ(widefiles::Read(Wide(target)), "first\n");

    // A read-only source gives a copy that the collector can still delete, and a read-only
    // older copy is replaced.
    widefiles::Write(Wide(source), "second, longer\n");
    // Needed again because the write above moved the times. Here both are the same, since only the
    // write time is checked afterwards.
    widefiles::SetTimes(Wide(source), 1600000500, 1600000500);
    // Set only after content and times are in place, because a read-only file cannot be opened for
    // writing.
    ASSERT_TRUE(::SetFileAttributesW(Wide(source).c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(::SetFileAttributesW(Wide(target).c_str(), FILE_ATTRIBUTE_READONLY));
    // Both ends are read-only now: the source has to be readable all the same, and the target has
    // to give way.
    CopyFileKeepingTime(source, target);
    EXPECT_EQ(widefiles::Read(Wide(target)), "second, longer\n");
    EXPECT_EQ(widefiles::LastWrite(Wide(target)), 1600000500);
    EXPECT_EQ(widefiles::Attributes(Wide(target)) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(widefiles::Attributes(Wide(source)) & FILE_ATTRIBUTE_READONLY, 0u) << "the source is left as it is";
    RemoveFile(target);
    EXPECT_FALSE(widefiles::Exists(Wide(target)));

    // The same file under two spellings would be truncated to nothing.
    EXPECT_THROW(CopyFileKeepingTime(source, dir.file("FINISHED.LOG")), Poco::Exception);
    // A directory as target and a path that ends in a separator name no file to write, so both are
    // refused.
    EXPECT_THROW(CopyFileKeepingTime(source, dir.path()), Poco::Exception);
    EXPECT_THROW(CopyFileKeepingTime(source, dir.file("sub\\")), Poco::Exception);
    // The source is still read-only here, which does not hinder reading. The attribute is cleared
    // afterwards, since Windows does not delete a file that carries it.
    EXPECT_EQ(widefiles::Read(Wide(source)), "second, longer\n");
    ::SetFileAttributesW(Wide(source).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The product may hold its finished file open for writing while it is copied.
TEST(FileSystemWin32, CopiesAFileTheProductHoldsOpen)
{
    testsupport::TempDir dir;
    const std::string source = dir.file("finished.log");
    // Unlike a writer that shares only reading, this one lets others write too. The copy still has
    // to share writing when it opens the source, because this handle has write access.
    CHeld product(source, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(product.IsOpen());
    ASSERT_TRUE(product.Append("held\n"));
    // The handle is still open, so the text has to be readable without the writer closing the file
    // first.
    CopyFileKeepingTime(source, dir.file("copy.log"));
    EXPECT_EQ(widefiles::Read(Wide(dir.file("copy.log"))), "held\n");
}

// An older copy that someone holds without sharing delete cannot be replaced: the copy fails,
// the older copy stays whole and no partial copy is left.
TEST(FileSystemWin32, AFailedCopyLeavesNoPartialTargetAndTheOlderCopyWhole)
{
    testsupport::TempDir dir;
    widefiles::Write(Wide(dir.file("big.log")), std::string(1 << 20, 'x'));
    widefiles::Write(Wide(dir.file("copy.log")), "older copy\n");
    {
        // Shares reading only, so the file cannot be replaced, renamed or deleted while the block
        // lasts.
        CHeld reader(dir.file("copy.log"), GENERIC_READ, FILE_SHARE_READ);
        ASSERT_TRUE(reader.IsOpen());
        // The source itself is readable, so it is the held target that makes this fail.
        EXPECT_THROW(CopyFileKeepingTime(dir.file("big.log"), dir.file("copy.log")), Poco::Exception);
    }
    EXPECT_EQ(widefiles::Read(Wide(dir.file("copy.log"))), "older copy\n");
    std::vector<std::string> names = ListRegularFiles(dir.path());
    // The order of a directory listing is not fixed, so the names are sorted before the
    // comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"big.log", "copy.log"}));
}

TEST(FileSystemWin32, RemoveFileDeletesReadOnlyFilesAndReportsAMissingOne)
{
    testsupport::TempDir dir;
    widefiles::Write(Wide(dir.file("a.log")), "a");
    // DeleteFileW refuses a file with this attribute, so a plain delete would not be enough for
    // RemoveFile.
    ASSERT_TRUE(::SetFileAttributesW(Wide(dir.file("a.log")).c_str(), FILE_ATTRIBUTE_READONLY));
    RemoveFile(dir.file("a.log"));
    EXPECT_FALSE(widefiles::Exists(Wide(dir.file("a.log"))));
    EXPECT_THROW(RemoveFile(dir.file("a.log")), Poco::FileNotFoundException);
    // Windows reports a missing folder with another error code than a missing file. Both have to
    // end in the same exception.
    EXPECT_THROW(RemoveFile(dir.file("none\\a.log")), Poco::FileNotFoundException);
}

TEST(FileSystemWin32, ListRegularFilesLeavesOutDirectoriesAndPartialCopies)
{
    testsupport::TempDir dir;
    widefiles::Write(Wide(dir.file("a.log")), "a");
    widefiles::Write(Wide(dir.file("b.txt")), "b");
    // A regular file like the two before it, left out of the list for its suffix alone.
    widefiles::Write(Wide(dir.file(std::string("c.log") + kPartialCopySuffix)), "c");
    widefiles::MakeDirectory(Wide(dir.file("sub")));
    // The trailing separator must not change what is listed.
    std::vector<std::string> names = ListRegularFiles(dir.path() + "\\");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"a.log", "b.txt"}));
    // A missing directory and a path that names a file both give an empty list, not an exception.
    EXPECT_TRUE(ListRegularFiles(dir.file("missing")).empty());
    EXPECT_TRUE(ListRegularFiles(dir.file("a.log")).empty());
    // Comes after the listing, which needed the partial copy in place to show that it is passed
    // over. The call takes the directory and finds the file by itself.
    RemovePartialCopies(dir.path());
    EXPECT_FALSE(widefiles::Exists(Wide(dir.file(std::string("c.log") + kPartialCopySuffix))));
}

}  // namespace
