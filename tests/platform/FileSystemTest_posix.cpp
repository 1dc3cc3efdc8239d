/*
 * Exercises path lookup, directory creation, copying, listing, removal and read-only opening on
 * real entries in temporary directories. Entries are made and results checked mostly through
 * testsupport helpers or direct POSIX calls with slash paths, while the functions under test are
 * often given backslash paths from ModulePath. The fixture builds one folder with links, a fifo
 * and a socket plus one table of expected kinds, and its three tests take that table through kind
 * lookup, opening and copying. Two tests touch process-wide state, the user id and the file-size
 * limit, and have to keep that change away from the tests that run after them.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/ReadOnlyFile.h"
#include "support/TestSupport.h"

namespace {

// Turns "/tmp/x/sub" into "\tmp\x\sub". Only functions under test may get the result: to a direct
// POSIX call a backslash is an ordinary character of a name, so it would look for one oddly named
// file.
std::string ModulePath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Whole seconds only, the fraction is dropped. A file that cannot be looked up gives -1, which
// equals none of the expected times, so a missing copy fails the comparison.
std::int64_t LastWrite(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return st.st_mtim.tv_sec;
}

TEST(FileSystemTest, PathExistsAndIsDirectory)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("file"), "x");
    testsupport::MakeDirectories(dir.file("sub"));
    // symlink does not check its target, so a link to a name that was never made is accepted. The
    // link itself is there, but following it finds nothing, which is why its row expects false
    // twice.
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    const struct
    {
        const char* name;
        std::string path;
        bool exists;
        bool directory;
    } rows[] = {
        {"file", dir.file("file"), true, false},
        {"directory", dir.file("sub"), true, true},
        {"directory as module path with trailing separator", ModulePath(dir.file("sub") + "/"), true, true},
        {"file as module path", ModulePath(dir.file("file")), true, false},
        {"missing", dir.file("missing"), false, false},
        {"dangling link", dir.file("dangling"), false, false},
        {"empty path", "", false, false},
    };
    // The trace puts the row's name into a failure message, since both expectations share their
    // lines among all rows.
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.exists, PathExists(row.path));
        EXPECT_EQ(row.directory, IsDirectory(row.path));
    }
}

TEST(FileSystemTest, CreateDirectoriesMakesParentsAndRefusesAFileInTheWay)
{
    testsupport::TempDir dir;
    // None of a, b and c exists yet, so one call has to make three levels, from a path with
    // backslashes and a trailing separator.
    const std::string nested = ModulePath(dir.file("a/b/c")) + "\\";
    CreateDirectories(nested);
    EXPECT_TRUE(IsDirectory(dir.file("a/b/c")));
    // Calling again for a directory that is already there counts as success.
    EXPECT_NO_THROW(CreateDirectories(nested));

    testsupport::WriteFile(dir.file("file"), "x");
    EXPECT_THROW(CreateDirectories(dir.file("file")), Poco::Exception);
    // The refusal must also leave the file in the way as it was.
    EXPECT_EQ("x", testsupport::ReadFile(dir.file("file")));
    EXPECT_THROW(CreateDirectories(""), Poco::Exception);
}

TEST(FileSystemTest, CopyKeepsTheTimeAndReplacesAnOlderCopy)
{
    testsupport::TempDir dir;
    testsupport::MakeDirectories(dir.file("data"));
    testsupport::WriteFile(dir.file("source.log"), "first\n");
    // Set after the write, because writing moves the time to now. The fixed past value tells a
    // carried-over time from the time at which the copy was made.
    testsupport::SetLastWriteTime(dir.file("source.log"), 1600000000);
    CopyFileKeepingTime(ModulePath(dir.file("source.log")), ModulePath(dir.file("data/copy.log")));
    EXPECT_EQ("first\n", testsupport::ReadFile(dir.file("data/copy.log")));
    EXPECT_EQ(1600000000, LastWrite(dir.file("data/copy.log")));

    // Longer than the first content and with a later time, so a copy that kept the old file, its
    // length or its time would show up below.
    testsupport::WriteFile(dir.file("source.log"), "first\nsecond, longer\n");
    testsupport::SetLastWriteTime(dir.file("source.log"), 1600000500);
    CopyFileKeepingTime(dir.file("source.log"), dir.file("data/copy.log"));
    EXPECT_EQ("first\nsecond, longer\n", testsupport::ReadFile(dir.file("data/copy.log")));
    EXPECT_EQ(1600000500, LastWrite(dir.file("data/copy.log")));
    // Copying must not move the write time of the source either.
    EXPECT_EQ(1600000500, LastWrite(dir.file("source.log")));
}

// Runs `body` without root's power to write read-only files; true when it returned true.
bool RunUnprivileged(const std::function<bool()>& body)
{
    // An ordinary user is already held to the permission bits, so the body can run in this
    // process.
    if (::geteuid() != 0)
        return body();
    // Giving up root cannot be undone, so it happens in a child. Only the exit status comes back:
    // variables the body changes, and expectations that fail inside it, stay in the child. The
    // body must therefore report through its return value.
    const pid_t child = ::fork();
    if (child == 0)
    {
        bool ok = false;
        // The group goes first, since after setuid the process no longer has the right to change
        // its group. If either call is refused, the body does not run and the result is false.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
        {
            // An exception that got out here would carry the child on into the test runner's own
            // code, so it is turned into a plain failure.
            try
            {
                ok = body();
            }
            catch (...)
            {
            }
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // A failed fork gives -1 and a child ended by a signal has no exit status; both count as
    // false.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileSystemTest, CopyReplacesAReadOnlyOlderCopy)
{
    testsupport::TempDir dir;
    // The child may run as a user who does not own the directory, and it has to create and rename
    // files there.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
    const std::string source = dir.file("finished.log");
    const std::string target = dir.file("copy.log");
    EXPECT_TRUE(RunUnprivileged([&] {
        testsupport::WriteFile(source, "old\n");
        // From here on not even the owner can open the source for writing, unless the process is
        // root.
        if (::chmod(source.c_str(), 0444) != 0)
            return false;
        CopyFileKeepingTime(source, target);
        // The read-only source cannot be appended to, so the new content goes into a second file
        // that takes over its name. A rename needs write permission on the directory, not on the
        // file it replaces.
        testsupport::AppendFile(source + ".new", "new\n");
        if (::rename((source + ".new").c_str(), source.c_str()) != 0)
            return false;
        // The first copy is now the older one and has to give way to the new content.
        CopyFileKeepingTime(source, target);
        return testsupport::ReadFile(target) == "new\n";
    }));
}

TEST(FileSystemTest, FailedCopiesLeaveNoPartialTarget)
{
    testsupport::TempDir dir;
    // 1 << 20 is 1048576 bytes, sixteen times the 64 KiB limit set below, so the copy can start
    // but cannot finish.
    testsupport::WriteFile(dir.file("big.log"), std::string(1 << 20, 'x'));
    testsupport::WriteFile(dir.file("copy.log"), "older copy\n");

    // A file-size limit makes the copy fail halfway, as a full disk would.
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    // Only the soft limit is lowered. With the hard limit unchanged, the process may raise the
    // soft one again without privileges.
    struct rlimit limited = saved;
    limited.rlim_cur = 64 * 1024;
    // By default this signal ends the process when a write passes the limit. Ignored, it leaves
    // the write to fail with an error, so it must be set before the limit is.
    const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    // An expectation that does not return on failure, so the two calls that restore the limit and
    // the signal handler run in any case.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("big.log"), dir.file("copy.log")), Poco::Exception);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    // The older copy is left whole, and nothing of the failed one remains.
    EXPECT_EQ(testsupport::ReadFile(dir.file("copy.log")), "older copy\n");
    // A partial copy would carry the target's name plus this suffix.
    EXPECT_FALSE(PathExists(dir.file("copy.log") + kPartialCopySuffix));
    std::vector<std::string> names = ListRegularFiles(dir.path());
    // A directory is read in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"big.log", "copy.log"}));
    EXPECT_EQ(std::size_t(1) << 20, testsupport::ReadFile(dir.file("big.log")).size());
}

TEST(FileSystemTest, CopyRefusesWhatItCannotReplaceSafely)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("source.log"), "keep me\n");
    testsupport::WriteFile(dir.file("copy.log"), "older copy\n");
    testsupport::MakeDirectories(dir.file("directory"));
    ASSERT_EQ(0, ::symlink(dir.file("source.log").c_str(), dir.file("alias.log").c_str()));

    // A missing source has its own exception type, so a caller can tell it from other failures.
    // The existing target must outlive the attempt.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("missing.log"), dir.file("copy.log")), Poco::FileNotFoundException);
    EXPECT_EQ("older copy\n", testsupport::ReadFile(dir.file("copy.log")));

    EXPECT_THROW(CopyFileKeepingTime(dir.file("source.log"), dir.file("directory")), Poco::Exception);
    // A directory as target is refused, not taken as the place to put source.log into.
    EXPECT_FALSE(PathExists(dir.file("directory/source.log")));
    EXPECT_THROW(CopyFileKeepingTime(dir.file("directory"), dir.file("copy.log")), Poco::Exception);
    EXPECT_EQ("older copy\n", testsupport::ReadFile(dir.file("copy.log")));

    // The same file under two names: copying would truncate it.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("source.log"), dir.file("alias.log")), Poco::Exception);
    // Here both names lead to the same file by spelling alone, without a link, so the strings
    // differ although the file does not.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("source.log"), ModulePath(dir.file("source.log"))), Poco::Exception);
    EXPECT_EQ("keep me\n", testsupport::ReadFile(dir.file("source.log")));
}

TEST(FileSystemTest, RemoveFileDeletesAndReportsAMissingFile)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("a.log"), "a");
    RemoveFile(ModulePath(dir.file("a.log")));
    EXPECT_FALSE(PathExists(dir.file("a.log")));
    // A second removal is an error, not a silent success.
    EXPECT_THROW(RemoveFile(dir.file("a.log")), Poco::FileNotFoundException);
}

TEST(FileSystemTest, ListRegularFilesLeavesOutEverythingElse)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("a.log"), "a");
    testsupport::WriteFile(dir.file("b.txt"), "b");
    // On POSIX this is one regular file with a backslash in its name. The module reads a backslash
    // as a separator, so the name would not lead back to the file, and the expected list leaves it
    // out.
    testsupport::WriteFile(dir.file("back\\slash"), "c");
    testsupport::MakeDirectories(dir.file("sub"));
    // Shows that the listing does not go down into subdirectories.
    testsupport::WriteFile(dir.file("sub/inner.log"), "i");
    ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));
    testsupport::MakeSocketEntry(dir.file("sock"));
    // A link is left out even when it points to a regular file: it is nothing the module made.
    ASSERT_EQ(0, ::symlink(dir.file("a.log").c_str(), dir.file("link.log").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));

    std::vector<std::string> names = ListRegularFiles(ModulePath(dir.path()) + "\\");
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.log", "b.txt"}), names);
    // A missing directory, or a file in place of one, gives an empty list and no exception.
    EXPECT_TRUE(ListRegularFiles(dir.file("missing")).empty());
    EXPECT_TRUE(ListRegularFiles(dir.file("a.log")).empty());
}

// Every kind of entry a product's folder may hold, the folder itself reached through a link.
class OddEntriesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::MakeDirectories(m_real.file("fw"));
        // The folder is a link, so paths from Entry pass through a link before their last part.
        // That one has to be followed; only a link in the last part counts as an entry of its own.
        ASSERT_EQ(0, ::symlink(m_real.file("fw").c_str(), m_host.file("fw").c_str()));
        testsupport::WriteFile(m_outside.file("secret.csv"), "secret\n");
        testsupport::WriteFile(Entry("plain.log"), "plain\n");
        // The directory is named like a log file, so the name gives no hint of the kind.
        testsupport::MakeDirectories(Entry("sub.log"));
        ASSERT_EQ(0, ::symlink(m_outside.file("secret.csv").c_str(), Entry("outside.log").c_str()));
        ASSERT_EQ(0, ::symlink(Entry("plain.log").c_str(), Entry("inside.log").c_str()));
        ASSERT_EQ(0, ::symlink(Entry("gone.log").c_str(), Entry("dangling.log").c_str()));
        ASSERT_EQ(0, ::symlink(Entry("sub.log").c_str(), Entry("dirlink.log").c_str()));
        // Opening a fifo for reading normally blocks until someone opens it for writing, and
        // nothing here does.
        ASSERT_EQ(0, ::mkfifo(Entry("pipe.log").c_str(), 0600));
        testsupport::MakeSocketEntry(Entry("sock.log"));
    }
    // The entry as seen through the linked folder.
    std::string Entry(const std::string& name) const { return m_host.file("fw/" + name); }

    struct Row
    {
        const char* name;
        std::string path;
        EntryKind kind;
    };
    // Built on request because the paths depend on this test's temporary directories. The kinds
    // describe the entries SetUp made, so a new entry needs a line in both places.
    std::vector<Row> Rows() const
    {
        return {
            {"regular file", Entry("plain.log"), EntryKind::RegularFile},
            {"regular file as module path", ModulePath(Entry("plain.log")), EntryKind::RegularFile},
            {"link to a file outside", Entry("outside.log"), EntryKind::SymbolicLink},
            {"link to a file inside", Entry("inside.log"), EntryKind::SymbolicLink},
            {"dangling link", Entry("dangling.log"), EntryKind::SymbolicLink},
            {"link to a directory", Entry("dirlink.log"), EntryKind::SymbolicLink},
            {"directory", Entry("sub.log"), EntryKind::Directory},
            {"fifo without a writer", Entry("pipe.log"), EntryKind::Fifo},
            {"socket", Entry("sock.log"), EntryKind::Socket},
            {"device", "/dev/null", EntryKind::Device},
            {"missing", Entry("missing.log"), EntryKind::Missing},
            {"empty path", "", EntryKind::Missing},
        };
    }

    // m_host holds the link to the folder, m_real the folder itself, and m_outside a file that
    // only a followed link could reach.
    testsupport::TempDir m_host;
    testsupport::TempDir m_real;
    testsupport::TempDir m_outside;
};

TEST_F(OddEntriesTest, EntryKindIsWhatIsThereWithoutFollowingTheLastLink)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        // Cast to int so that a failure prints the two kinds as numbers.
        EXPECT_EQ(static_cast<int>(GetEntryKind(row.path)), static_cast<int>(row.kind));
    }
}

TEST_F(OddEntriesTest, ReadOnlyFileOpensOnlyARegularFileOfItsOwn)
{
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        CReadOnlyFile file;
        bool opened = false;
        // The return value tells only whether the call got by without a writer, so the result of
        // Open is passed out through the captured variable.
        EXPECT_TRUE(testsupport::ReturnsWithoutAFifoWriter(Entry("pipe.log"), [&] { opened = file.Open(row.path); }))
            << "the open waited for a writer";
        EXPECT_EQ(opened, row.kind == EntryKind::RegularFile);
        EXPECT_EQ(file.IsOpen(), opened);
    }
}

TEST_F(OddEntriesTest, CopyTakesOnlyARegularFileAndWritesNothingElse)
{
    testsupport::MakeDirectories(m_host.file("data"));
    const std::string target = m_host.file("data/copy.log");
    for (const Row& row : Rows())
    {
        SCOPED_TRACE(row.name);
        // Written anew for each row, because a row with a regular file replaces it with "plain\n".
        testsupport::WriteFile(target, "older copy\n");
        bool threw = false;
        EXPECT_TRUE(testsupport::ReturnsWithoutAFifoWriter(Entry("pipe.log"), [&] {
            try
            {
                CopyFileKeepingTime(row.path, target);
            }
            catch (const Poco::FileNotFoundException&)
            {
                // This type derives from Poco::Exception, so its handler has to stand before the
                // general one.
                threw = true;
                EXPECT_EQ(static_cast<int>(row.kind), static_cast<int>(EntryKind::Missing));
            }
            catch (const Poco::Exception& error)
            {
                threw = true;
                // The empty path counts as missing but may fail with either type, so its message
                // is left open. Any other row that lands here has to name the reason.
                if (!row.path.empty())
                {
                    EXPECT_NE(error.message().find("not a regular file"), std::string::npos) << error.displayText();
                }
            }
        })) << "the copy waited for a writer";
        EXPECT_EQ(threw, row.kind != EntryKind::RegularFile);
        EXPECT_EQ(testsupport::ReadFile(target), row.kind == EntryKind::RegularFile ? "plain\n" : "older copy\n");
        EXPECT_FALSE(PathExists(target + kPartialCopySuffix));
    }
    EXPECT_EQ(testsupport::ReadFile(m_outside.file("secret.csv")), "secret\n");
}

TEST(FileSystemTest, CopyKeepsBothTimesAndTakesWriteFromOthers)
{
    testsupport::TempDir dir;
    const std::string source = dir.file("source.log");
    testsupport::WriteFile(source, "lines\n");
    ASSERT_EQ(0, ::chmod(source.c_str(), 0666));
    // The first element is the access time, the second the write time. The fractions, a quarter
    // and three quarters of a second, show whether more than whole seconds is carried over.
    const struct timespec times[2] = {{1500000000, 250000000}, {1600000000, 750000000}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, source.c_str(), times, 0));

    CopyFileKeepingTime(source, dir.file("copy.log"));
    struct stat copy;
    // Looked at before anything reads the copy, since reading could move its access time.
    ASSERT_EQ(0, ::stat(dir.file("copy.log").c_str(), &copy));
    EXPECT_EQ(copy.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(copy.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 750000000);
    // 0022 is the write bit of group and others. The source has 0666, so a mode taken over as it
    // is would leave 0022 here, while 0644 gives 0.
    EXPECT_EQ(copy.st_mode & 0022, 0u) << std::oct << copy.st_mode;
    EXPECT_EQ(copy.st_mode & 0600, 0600u) << std::oct << copy.st_mode;
}

TEST(ReadOnlyFileTest, ReadsSeeksAndReportsStatus)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("a.log");
    testsupport::WriteFile(path, "0123456789");
    testsupport::SetLastWriteTime(path, 1650000000);

    CReadOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    char buffer[16];
    ASSERT_EQ(4, file.Read(buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    // Ten bytes from position 7 leave three, so a request for eight is cut short and is not an
    // error.
    ASSERT_EQ(3, file.ReadAt(7, buffer, 8));
    EXPECT_EQ("789", std::string(buffer, 3));
    ASSERT_EQ(2, file.Read(buffer, 2));  // ReadAt left the offset alone
    EXPECT_EQ("45", std::string(buffer, 2));
    ASSERT_TRUE(file.Seek(9));
    ASSERT_EQ(1, file.Read(buffer, 8));
    EXPECT_EQ('9', buffer[0]);
    // The end of the file gives 0, and so does a position beyond it; -1 is kept for failure, as on
    // the closed file below.
    EXPECT_EQ(0, file.Read(buffer, 8));
    EXPECT_EQ(0, file.ReadAt(100, buffer, 8));

    CReadOnlyFile::Status status;
    ASSERT_TRUE(file.GetStatus(status));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(10u, status.size);
    EXPECT_EQ(1650000000, status.lastWriteUtc);
    // The identity is built from device and inode number, not from the name, so a rename cannot
    // change it.
    EXPECT_EQ(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), status.identity);

    // The writer may rename and delete the file; the open file stays readable and the same.
    ASSERT_EQ(0, ::rename(path.c_str(), dir.file("a.log.1").c_str()));
    ASSERT_EQ(0, ::unlink(dir.file("a.log.1").c_str()));
    CReadOnlyFile::Status after;
    ASSERT_TRUE(file.GetStatus(after));
    EXPECT_EQ(status.identity, after.identity);
    // An unlinked file keeps its content until the last descriptor on it is closed.
    ASSERT_EQ(2, file.ReadAt(0, buffer, 2));

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // After Close the calls report failure through their return values and do not throw.
    EXPECT_EQ(-1, file.Read(buffer, 1));
    EXPECT_EQ(-1, file.ReadAt(0, buffer, 1));
    EXPECT_FALSE(file.Seek(0));
    EXPECT_FALSE(file.GetStatus(after));
}

}  // namespace
