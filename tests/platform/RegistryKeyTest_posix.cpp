// The registry store where the system has none: an SQLite file, shared with other processes.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/ExecutablePath.h"
#include "platform/RegistryKey.h"
#include "support/TestSupport.h"

namespace {

const std::string kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi";

bool FileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The collectors' cursor save: one key object made, three values written, the object dropped.
void SaveCursor(const std::string& key, const std::string& file, int position, int readTime)
{
    RegistryKey cursor(key, false);
    cursor.setString("filename", file);
    cursor.setInt("pos", position);
    cursor.setInt("readtime", readTime);
}

// Waits for a child process; false (and the child killed) when it does not end in time.
bool WaitForChild(pid_t child, int& status)
{
    const bool ended = testsupport::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                            std::chrono::seconds(60));
    if (!ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    return ended;
}

class RegistryStoreFileTest : public ::testing::Test
{
protected:
    void SetUp() override { SetRegistryStorePath(m_store); }
    void TearDown() override { SetRegistryStorePath(""); }

    testsupport::TempDir m_dir;
    const std::string m_store = m_dir.file("registry.db");
};

TEST(RegistryStorePathTest, DefaultsToTheExecutablesDirectory)
{
    SetRegistryStorePath("");
    SetExecutablePathForTesting("/opt/host dir/harvex-host");
    EXPECT_EQ(RegistryStorePath(), "/opt/host dir/registry.db");
    SetRegistryStorePath("/elsewhere/r.db");
    EXPECT_EQ(RegistryStorePath(), "/elsewhere/r.db");
    SetRegistryStorePath("");
    EXPECT_EQ(RegistryStorePath(), "/opt/host dir/registry.db");
    SetExecutablePathForTesting("");
}

TEST_F(RegistryStoreFileTest, StoreFileIsNotWritableByOthers)
{
    const mode_t previous = ::umask(0);
    RegistryKey(kBase, false).setInt("lenc", 0);
    ::umask(previous);
    for (const std::string& file : {m_store, m_store + "-wal", m_store + "-shm"})
    {
        SCOPED_TRACE(file);
        struct stat info;
        if (file != m_store && ::stat(file.c_str(), &info) != 0)
            continue;  // the log files come and go
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0022, 0u) << std::oct << info.st_mode;
        EXPECT_EQ(info.st_mode & 0600, 0600u) << std::oct << info.st_mode;
    }
}

// Files that are no store: every access raises, nothing crashes, and the file is left as it was.
TEST_F(RegistryStoreFileTest, BrokenStoreRaisesOnEveryAccess)
{
    const std::string garbage = m_dir.file("garbage.db");
    std::string bytes;
    for (int i = 0; i < 8192; ++i)
        bytes += static_cast<char>((i * 7919 + 13) % 251);
    testsupport::WriteFile(garbage, bytes);
    const std::string text = m_dir.file("text.db");
    testsupport::WriteFile(text, "filename=a.log\npos=3\n");
    const std::string foreign = m_dir.file("foreign.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string directory = m_dir.file("directory.db");
    testsupport::MakeDirectories(directory);

    const struct
    {
        const char* name;
        std::string path;
        bool onlyWritesFail;  // there is no file: reads find nothing, which other tests cover
    } stores[] = {
        {"garbage bytes", garbage, false},
        {"text file", text, false},
        {"database of something else", foreign, false},
        {"directory", directory, false},
        {"directory that does not exist", m_dir.file("none/registry.db"), true},
    };
    const struct
    {
        const char* name;
        std::function<void(RegistryKey&)> access;
        bool writes;
    } accesses[] = {
        {"exists(value)", [](RegistryKey& k) { k.exists("pos"); }, false},
        {"exists()", [](RegistryKey& k) { k.exists(); }, false},
        {"getString", [](RegistryKey& k) { k.getString("filename"); }, false},
        {"values", [](RegistryKey& k) { k.values(); }, false},
        {"deleteValue", [](RegistryKey& k) { k.deleteValue("pos"); }, false},
        {"setInt", [](RegistryKey& k) { k.setInt("pos", 1); }, true},
        {"setString", [](RegistryKey& k) { k.setString("filename", "a"); }, true},
    };
    const std::string key = kBase + "\\fw";
    for (const auto& store : stores)
    {
        SCOPED_TRACE(store.name);
        const std::string before = FileExists(store.path) ? testsupport::ReadFile(store.path) : "";
        SetRegistryStorePath(store.path);
        for (const auto& access : accesses)
        {
            SCOPED_TRACE(access.name);
            if (store.onlyWritesFail && !access.writes)
                continue;
            try
            {
                RegistryKey object(key, false);
                access.access(object);
                ADD_FAILURE() << "no exception";
            }
            catch (const Poco::Exception& e)
            {
                EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
                EXPECT_NE(e.message().find(store.path), std::string::npos) << e.message();
            }
        }
        if (std::string(store.name) != "directory" && FileExists(store.path))
        {
            EXPECT_EQ(testsupport::ReadFile(store.path), before);
        }
    }
}

// A store file replaced under the open connection (an operator restoring a copy) is seen at the
// next access, and a bad replacement does not keep a good one from being used afterwards.
TEST_F(RegistryStoreFileTest, ReplacedStoreFileIsReopened)
{
    const std::string key = kBase + "\\fw";
    const std::string other = m_dir.file("other.db");
    SetRegistryStorePath(other);
    RegistryKey(key, false).setInt("pos", 2);
    SetRegistryStorePath(m_store);
    RegistryKey(key, false).setInt("pos", 1);
    ASSERT_EQ(RegistryKey(key, true).getInt("pos"), 1);
    testsupport::CopyFile(other, m_dir.file("other-copy.db"));

    ASSERT_EQ(std::rename(other.c_str(), m_store.c_str()), 0);
    EXPECT_EQ(RegistryKey(key, true).getInt("pos"), 2);

    const std::string garbage = m_dir.file("garbage");
    testsupport::WriteFile(garbage, std::string(4096, '\x5A'));
    ASSERT_EQ(std::rename(garbage.c_str(), m_store.c_str()), 0);
    EXPECT_THROW(RegistryKey(key, true).getInt("pos"), Poco::Exception);
    EXPECT_THROW(RegistryKey(key, false).setInt("pos", 3), Poco::Exception);

    ASSERT_EQ(std::rename(m_dir.file("other-copy.db").c_str(), m_store.c_str()), 0);
    EXPECT_EQ(RegistryKey(key, true).getInt("pos"), 2);
    RegistryKey(key, false).setInt("pos", 4);
    EXPECT_EQ(RegistryKey(key, true).getInt("pos"), 4);

    ASSERT_EQ(std::remove(m_store.c_str()), 0);
    EXPECT_FALSE(RegistryKey(key, true).exists("pos"));
    EXPECT_FALSE(FileExists(m_store));
}

// A second process writes the same store, into its own key and a shared one, for as long as
// this one does; neither sees an error and every last value is there.
TEST_F(RegistryStoreFileTest, SecondProcessWritesAtTheSameTime)
{
    constexpr int kChildSaves = 300;
    // Opens the shared connection before the fork: the child must not use the parent's.
    RegistryKey(kBase + "\\parent", false).setInt("pos", 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        int code = 0;
        try
        {
            for (int i = 1; i <= kChildSaves; ++i)
            {
                SaveCursor(kBase + "\\child", "child.log", i, i);
                RegistryKey(kBase + "\\shared", false).setInt("child", i);
            }
        }
        catch (const Poco::Exception& e)
        {
            std::fprintf(stderr, "child: %s\n", e.displayText().c_str());
            code = 1;
        }
        ::_exit(code);
    }

    int status = 0;
    int saves = 0;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool childEnded = false;
    // Writes until the child has ended, so that every write of the child meets writes of ours.
    while (!childEnded && std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            ++saves;
            SaveCursor(kBase + "\\parent", "parent.log", saves, saves);
            RegistryKey(kBase + "\\shared", false).setInt("parent", saves);
        }
        catch (const Poco::Exception& e)
        {
            failure = e.displayText();
            break;
        }
        childEnded = ::waitpid(child, &status, WNOHANG) == child;
    }
    if (!childEnded)
    {
        ASSERT_TRUE(WaitForChild(child, status)) << "child hangs";
    }
    EXPECT_EQ(failure, "");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    RegistryKey childKey(kBase + "\\child", true);
    EXPECT_EQ(childKey.getString("filename"), "child.log");
    EXPECT_EQ(childKey.getInt("pos"), kChildSaves);
    EXPECT_EQ(childKey.getInt("readtime"), kChildSaves);
    RegistryKey parentKey(kBase + "\\parent", true);
    EXPECT_EQ(parentKey.getInt("pos"), saves);
    RegistryKey shared(kBase + "\\shared", true);
    EXPECT_EQ(shared.getInt("child"), kChildSaves);
    EXPECT_EQ(shared.getInt("parent"), saves);
}

// A writer killed right after its writes returned: none of them is lost, the store is sound.
TEST_F(RegistryStoreFileTest, WritesSurviveTheWritersCrash)
{
    constexpr int kSaves = 50;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        try
        {
            for (int i = 1; i <= kSaves; ++i)
                SaveCursor(kBase + "\\fw", "current.log", i, i * 10);
        }
        catch (const Poco::Exception&)
        {
            ::_exit(1);
        }
        ::raise(SIGKILL);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status));
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    RegistryKey key(kBase + "\\fw", true);
    EXPECT_EQ(key.getString("filename"), "current.log");
    EXPECT_EQ(key.getInt("pos"), kSaves);
    EXPECT_EQ(key.getInt("readtime"), kSaves * 10);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// Reads, and removals from a key that is not there, make no store file.
TEST_F(RegistryStoreFileTest, OnlyAWriteMakesTheStoreFile)
{
    {
        RegistryKey key(kBase + "\\fw", false);
        EXPECT_FALSE(key.exists());
        EXPECT_FALSE(key.exists("pos"));
        EXPECT_TRUE(key.values().empty());
        EXPECT_FALSE(key.deleteValue("pos"));
    }
    EXPECT_FALSE(FileExists(m_store));
    RegistryKey(kBase + "\\fw", false).setInt("pos", 1);
    EXPECT_TRUE(FileExists(m_store));
}

}  // namespace
