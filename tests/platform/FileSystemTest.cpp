/*
 * Checks the module's file helpers and CReadOnlyFile on a POSIX system, each test in a temporary
 * directory of its own. Paths are given both with slashes and, through ModulePath, with
 * backslashes, since the functions have to accept either. The copy tests cover what a failure
 * leaves behind as well as success: an older copy must survive whole, and the source must never be
 * harmed. Some tests change the state of the process, such as its file-size limit or its user;
 * they restore it or do the work in a child process.
 */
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

// Turns a path into the module's form: /tmp/x/a.log becomes \tmp\x\a.log.
std::string ModulePath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Last write time in whole seconds, following links; -1 if the path cannot be read, which equals
// none of the times the tests expect.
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
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));
    // Both functions follow links, so a dangling link counts as missing.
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
    // None of a, b and c exists yet, and the path ends in a separator: all three levels have to
    // come from one call.
    const std::string nested = ModulePath(dir.file("a/b/c")) + "\\";
    CreateDirectories(nested);
    EXPECT_TRUE(IsDirectory(dir.file("a/b/c")));
    // Directories that are already there are no error.
    EXPECT_NO_THROW(CreateDirectories(nested));

    testsupport::WriteFile(dir.file("file"), "x");
    EXPECT_THROW(CreateDirectories(dir.file("file")), Poco::Exception);
    EXPECT_EQ("x", testsupport::ReadFile(dir.file("file")));
    EXPECT_THROW(CreateDirectories(""), Poco::Exception);
}

TEST(FileSystemTest, CopyKeepsTheTimeAndReplacesAnOlderCopy)
{
    testsupport::TempDir dir;
    testsupport::MakeDirectories(dir.file("data"));
    testsupport::WriteFile(dir.file("source.log"), "first\n");
    // Has to come after the write, which sets the time to the present.
    testsupport::SetLastWriteTime(dir.file("source.log"), 1600000000);
    CopyFileKeepingTime(ModulePath(dir.file("source.log")), ModulePath(dir.file("data/copy.log")));
    EXPECT_EQ("first\n", testsupport::ReadFile(dir.file("data/copy.log")));
    EXPECT_EQ(1600000000, LastWrite(dir.file("data/copy.log")));

    testsupport::WriteFile(dir.file("source.log"), "first\nsecond, longer\n");
    testsupport::SetLastWriteTime(dir.file("source.log"), 1600000500);
    // This call uses plain slashes where the first used backslashes, and the target now exists.
    CopyFileKeepingTime(dir.file("source.log"), dir.file("data/copy.log"));
    EXPECT_EQ("first\nsecond, longer\n", testsupport::ReadFile(dir.file("data/copy.log")));
    EXPECT_EQ(1600000500, LastWrite(dir.file("data/copy.log")));
    // Copying must not touch the time of the source.
    EXPECT_EQ(1600000500, LastWrite(dir.file("source.log")));
}

// Runs `body` without root's power to write read-only files; true when it returned true.
bool RunUnprivileged(const std::function<bool()>& body)
{
    // Any user but root is already bound by file permissions, so the body can run in this process.
    if (::geteuid() != 0)
        return body();
    // The user is changed in a child, because a process that has given up root cannot take it
    // back. Failed EXPECT checks in the child would not reach the parent; only the exit status
    // does, which is why the body returns a bool. Leaving through _exit skips exit handlers and
    // the destructors of objects copied from the parent, such as the test's TempDir.
    const pid_t child = ::fork();
    if (child == 0)
    {
        bool ok = false;
        // The group goes first: once the user is no longer root, setgid would be refused.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0)
        {
            try
            {
                // An exception leaves ok at false, so it reaches the parent as a failure.
                ok = body();
            }
            catch (...)
            {
            }
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // False as well if the fork failed or a signal ended the child.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileSystemTest, CopyReplacesAReadOnlyOlderCopy)
{
    testsupport::TempDir dir;
    // Under root the body runs as another user, who must be able to create and rename files in
    // this directory.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0777));
    const std::string source = dir.file("finished.log");
    const std::string target = dir.file("copy.log");
    EXPECT_TRUE(RunUnprivileged([&] {
        testsupport::WriteFile(source, "old\n");
        if (::chmod(source.c_str(), 0444) != 0)
            return false;
        CopyFileKeepingTime(source, target);
        // The source is read-only by now, so the new content goes to a second file that is renamed
        // over it; the rename needs write permission on the directory, not on the file replaced.
        testsupport::AppendFile(source + ".new", "new\n");
        if (::rename((source + ".new").c_str(), source.c_str()) != 0)
            return false;
        CopyFileKeepingTime(source, target);
        return testsupport::ReadFile(target) == "new\n";
    }));
}

TEST(FileSystemTest, FailedCopiesLeaveNoPartialTarget)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("big.log"), std::string(1 << 20, 'x'));
    testsupport::WriteFile(dir.file("copy.log"), "older copy\n");

    // A file-size limit makes the copy fail halfway, as a full disk would.
    struct rlimit saved;
    // The limit holds for the whole process, so the old one is kept to be put back right after the
    // copy.
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit limited = saved;
    // 64 KiB against a source of 1 MiB. Only the soft limit is lowered, as an unprivileged process
    // could not raise the hard one again.
    limited.rlim_cur = 64 * 1024;
    // Writing past the limit raises SIGXFSZ, which ends the process by default; when it is
    // ignored, the write fails with an error that the copy can report.
    const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    // EXPECT and not ASSERT: the test has to go on after a failure here, so that the limit and the
    // signal handler are restored.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("big.log"), dir.file("copy.log")), Poco::Exception);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    // The older copy is left whole, and nothing of the failed one remains.
    EXPECT_EQ(testsupport::ReadFile(dir.file("copy.log")), "older copy\n");
    EXPECT_FALSE(PathExists(dir.file("copy.log") + PARTIAL_COPY_SUFFIX));
    // The full listing also catches a leftover under some name other than the target plus the
    // suffix.
    std::vector<std::string> names = ListRegularFiles(dir.path());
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

    // A missing source has an exception type of its own, so a caller can tell it from other
    // failures.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("missing.log"), dir.file("copy.log")), Poco::FileNotFoundException);
    EXPECT_EQ("older copy\n", testsupport::ReadFile(dir.file("copy.log")));

    EXPECT_THROW(CopyFileKeepingTime(dir.file("source.log"), dir.file("directory")), Poco::Exception);
    // A directory as target is refused; the file is not placed inside it, as the cp command would
    // do.
    EXPECT_FALSE(PathExists(dir.file("directory/source.log")));
    EXPECT_THROW(CopyFileKeepingTime(dir.file("directory"), dir.file("copy.log")), Poco::Exception);
    EXPECT_EQ("older copy\n", testsupport::ReadFile(dir.file("copy.log")));

    // The same file under two names: copying would truncate it.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("source.log"), dir.file("alias.log")), Poco::Exception);
    // The two paths differ as text, as they do with the link above, so comparing the strings alone
    // would not reveal the same file.
    EXPECT_THROW(CopyFileKeepingTime(dir.file("source.log"), ModulePath(dir.file("source.log"))), Poco::Exception);
    EXPECT_EQ("keep me\n", testsupport::ReadFile(dir.file("source.log")));
}

TEST(FileSystemTest, RemoveFileDeletesAndReportsAMissingFile)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("a.log"), "a");
    RemoveFile(ModulePath(dir.file("a.log")));
    EXPECT_FALSE(PathExists(dir.file("a.log")));
    EXPECT_THROW(RemoveFile(dir.file("a.log")), Poco::FileNotFoundException);
}

TEST(FileSystemTest, ListRegularFilesLeavesOutEverythingElse)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("a.log"), "a");
    testsupport::WriteFile(dir.file("b.txt"), "b");
    // One file whose name contains a backslash, not a file in a folder. The module's functions
    // read the backslash as a separator and could not open it by this name, so the listing leaves
    // it out.
    testsupport::WriteFile(dir.file("back\\slash"), "c");
    testsupport::MakeDirectories(dir.file("sub"));
    testsupport::WriteFile(dir.file("sub/inner.log"), "i");
    ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));
    ASSERT_EQ(0, ::symlink(dir.file("a.log").c_str(), dir.file("link.log").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()));

    std::vector<std::string> names = ListRegularFiles(ModulePath(dir.path()) + "\\");
    std::sort(names.begin(), names.end());
    // A link to a regular file is listed here, unlike in SearchDirectory, which passes over links.
    EXPECT_EQ((std::vector<std::string>{"a.log", "b.txt", "link.log"}), names);
    // A missing directory, or a file in place of one, gives an empty list and no exception.
    EXPECT_TRUE(ListRegularFiles(dir.file("missing")).empty());
    EXPECT_TRUE(ListRegularFiles(dir.file("a.log")).empty());
}

TEST(ReadOnlyFileTest, OpensOnlyRegularFiles)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.file("a.log"), "a");
    ASSERT_EQ(0, ::mkfifo(dir.file("pipe").c_str(), 0600));
    const struct
    {
        const char* name;
        std::string path;
        bool opens;
    } rows[] = {
        {"regular file", dir.file("a.log"), true},
        {"module path", ModulePath(dir.file("a.log")), true},
        {"missing file", dir.file("missing"), false},
        {"directory", dir.path(), false},
        {"fifo without a writer", dir.file("pipe"), false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        CReadOnlyFile file;
        // For the FIFO a plain blocking open would wait for a writer that never comes; Open has to
        // return false instead.
        EXPECT_EQ(row.opens, file.Open(row.path));
        EXPECT_EQ(row.opens, file.IsOpen());
    }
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
    // The first read moves the offset from 0 to 4. ReadAt(7) asks for 8 bytes and gets the 3 left
    // before the end at 10, and the next Read goes on at 4 with "45".
    ASSERT_EQ(4, file.Read(buffer, 4));
    EXPECT_EQ("0123", std::string(buffer, 4));
    ASSERT_EQ(3, file.ReadAt(7, buffer, 8));
    EXPECT_EQ("789", std::string(buffer, 3));
    ASSERT_EQ(2, file.Read(buffer, 2));  // ReadAt left the offset alone
    EXPECT_EQ("45", std::string(buffer, 2));
    ASSERT_TRUE(file.Seek(9));
    // One byte is left after offset 9, so a request for 8 returns 1, and the next returns 0 for
    // the end of the file.
    ASSERT_EQ(1, file.Read(buffer, 8));
    EXPECT_EQ('9', buffer[0]);
    EXPECT_EQ(0, file.Read(buffer, 8));
    // An offset past the end counts as end of file, not as an error.
    EXPECT_EQ(0, file.ReadAt(100, buffer, 8));

    CReadOnlyFile::Status status;
    ASSERT_TRUE(file.GetStatus(status));
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(10u, status.size);
    EXPECT_EQ(1650000000, status.lastWriteUtc);
    // The identity is the device and inode number joined by a colon, so it belongs to the file and
    // not to its name.
    EXPECT_EQ(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), status.identity);

    // The writer may rename and delete the file; the open file stays readable and the same.
    ASSERT_EQ(0, ::rename(path.c_str(), dir.file("a.log.1").c_str()));
    // This removes the last name; the system keeps the inode and its content as long as the file
    // is open.
    ASSERT_EQ(0, ::unlink(dir.file("a.log.1").c_str()));
    CReadOnlyFile::Status after;
    ASSERT_TRUE(file.GetStatus(after));
    EXPECT_EQ(status.identity, after.identity);
    ASSERT_EQ(2, file.ReadAt(0, buffer, 2));

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // After Close a read gives -1, distinct from the 0 that marks the end of the file.
    EXPECT_EQ(-1, file.Read(buffer, 1));
    EXPECT_EQ(-1, file.ReadAt(0, buffer, 1));
    EXPECT_FALSE(file.Seek(0));
    EXPECT_FALSE(file.GetStatus(after));
}

}  // namespace
