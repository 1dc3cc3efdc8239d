// What the module creates is not writable by other users, whatever the umask it was started
// with, and a link planted where it keeps a file is not followed.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/FilePermissions.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

// Permission bits of the path itself: lstat does not follow a link. On failure all bits are set,
// so a check that the write bits 0022 are clear fails for a missing path.
mode_t Mode(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : static_cast<mode_t>(-1);
}

// Many daemons run with umask 0; the helpers must not depend on a kinder one.
class FilePermissionsTest : public ::testing::Test
{
protected:
    // The umask belongs to the whole process, so TearDown has to put the old one back for the
    // tests that follow.
    void SetUp() override { m_previousUmask = ::umask(0); }
    void TearDown() override { ::umask(m_previousUmask); }

    TempDir m_dir;
    mode_t m_previousUmask = 0;
};

}  // namespace

TEST_F(FilePermissionsTest, NewDirectoriesAreNotWritableByOthers)
{
    const std::string shared = m_dir.file("shared");
    // With the umask at 0 the directory really gets mode 0777, the value compared at the end.
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // Only data and fw are new here; shared exists already and must keep its mode.
    CreateDirectories(m_dir.file("shared\\data\\fw\\"));
    for (const std::string& made : {m_dir.file("shared/data"), m_dir.file("shared/data/fw")})
    {
        SCOPED_TRACE(made);
        // 0022 are the write bits of group and others; 0700 below is full access for the owner.
        EXPECT_EQ(Mode(made) & 0022, 0u) << std::oct << Mode(made);
        EXPECT_EQ(Mode(made) & 0700, 0700u) << std::oct << Mode(made);
    }
    EXPECT_EQ(Mode(shared), 0777u) << "a directory that was there is not ours to change";
}

TEST_F(FilePermissionsTest, PreparedFilesAreOwnerWritableAndNeverALinkTarget)
{
    const std::string target = m_dir.file("target");
    WriteFile(target, "keep");
    // Open to all, so that a tightening of the mode through the link would show.
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

    const struct
    {
        const char* name;
        std::function<void(const std::string&)> place;  // what is at the path before
        bool prepared;
    } rows[] = {
        {"missing", [](const std::string&) {}, true},
        {"world-writable file", [](const std::string& path) { WriteFile(path, "old lines\n"); ::chmod(path.c_str(), 0666); }, true},
        {"private file", [](const std::string& path) { WriteFile(path, "old lines\n"); ::chmod(path.c_str(), 0600); }, true},
        {"link to a file", [&](const std::string& path) { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }, false},
        {"dangling link", [&](const std::string& path) { ASSERT_EQ(::symlink(m_dir.file("none").c_str(), path.c_str()), 0); }, false},
        {"directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, false},
        {"FIFO without a reader", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }, false},
    };
    int n = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row gets a path of its own, Harvex0.log, Harvex1.log and so on, so nothing from an
        // earlier row lies there.
        const std::string path = m_dir.file("Harvex" + std::to_string(n++) + ".log");
        row.place(path);
        // Read only for rows that succeed: opening the FIFO for reading could wait for a writer
        // without end.
        const std::string before = row.prepared ? ReadFile(path) : "";
        // The FIFO row has to return false at once, although a plain open for writing would wait
        // for a reader.
        EXPECT_EQ(PrepareOwnerWritableFile(path), row.prepared);
        if (row.prepared)
        {
            EXPECT_EQ(Mode(path) & 0022, 0u) << std::oct << Mode(path);
            EXPECT_EQ(Mode(path) & 0600, 0600u) << std::oct << Mode(path);
            EXPECT_EQ(ReadFile(path), before) << "content is kept";
        }
    }
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(Mode(target), 0666u) << "a link's target is left alone";
    // test -e follows the link and exits with 1 when the target does not exist.
    EXPECT_EQ(RunCommand("test -e '" + m_dir.file("none") + "'"), 1) << "a dangling link's target is not created";
    EXPECT_FALSE(PrepareOwnerWritableFile(""));
}
