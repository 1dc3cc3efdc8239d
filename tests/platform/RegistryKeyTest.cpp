#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

class RegistryKeyTest : public ::testing::Test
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

// Each row writes one value into a key of its own and reads it back, maybe under other names.
TEST_F(RegistryKeyTest, TypedValuesAndNamesWithoutCase)
{
    enum class Read { String, Int, Missing, WrongType };
    struct Row
    {
        const char* name;
        std::function<void(RegistryKey&)> write;
        bool otherCase;  // the reader spells the key in other letter case throughout
        std::string readValue;
        Read read;
        bool asString;  // what the failing reads try
        std::string text;
        int number;
    };
    const std::vector<Row> rows = {
        {"string", [](RegistryKey& k) { k.setString("filename", "a.log"); }, false, "filename", Read::String, true,
         "a.log", 0},
        {"empty string", [](RegistryKey& k) { k.setString("filename", ""); }, false, "filename", Read::String, true, "",
         0},
        {"string with NUL and UTF-8", [](RegistryKey& k) { k.setString("f", std::string("a\0b\xC3\xA9", 5)); },
         false, "f", Read::String, true, std::string("a\0b\xC3\xA9", 5), 0},
        {"number", [](RegistryKey& k) { k.setInt("pos", 123456); }, false, "pos", Read::Int, false, "", 123456},
        {"smallest number", [](RegistryKey& k) { k.setInt("pos", INT_MIN); }, false, "pos", Read::Int, false, "",
         INT_MIN},
        {"all bits set", [](RegistryKey& k) { k.setInt("pos", -1); }, false, "pos", Read::Int, false, "", -1},
        {"key name in other case", [](RegistryKey& k) { k.setInt("pos", 7); }, true, "pos", Read::Int, false, "", 7},
        {"value name in other case", [](RegistryKey& k) { k.setString("FileName", "x"); }, false, "FILENAME",
         Read::String, true, "x", 0},
        {"last write wins, type too",
         [](RegistryKey& k) {
             k.setString("pos", "5");
             k.setInt("POS", 6);
         },
         false, "pos", Read::Int, false, "", 6},
        {"missing value read as string", [](RegistryKey& k) { k.setInt("pos", 1); }, false, "filename", Read::Missing,
         true, "", 0},
        {"missing value read as number", [](RegistryKey& k) { k.setInt("pos", 1); }, false, "readtime", Read::Missing,
         false, "", 0},
        {"string read as number", [](RegistryKey& k) { k.setString("pos", "12"); }, false, "pos", Read::WrongType, false,
         "", 0},
        {"number read as string", [](RegistryKey& k) { k.setInt("filename", 12); }, false, "filename", Read::WrongType,
         true, "", 0},
        {"missing key", [](RegistryKey&) {}, false, "pos", Read::Missing, false, "", 0},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string key = kBase + "\\row" + std::to_string(i);
        {
            RegistryKey writer(key, false);
            row.write(writer);
        }
        const std::string readKey =
            row.otherCase ? "hkey_local_machine\\software\\VOZUVORURAZI\\ROW" + std::to_string(i) : key;
        RegistryKey reader(readKey, true);
        switch (row.read)
        {
        case Read::String:
            EXPECT_TRUE(reader.exists(row.readValue));
            EXPECT_EQ(reader.getString(row.readValue), row.text);
            break;
        case Read::Int:
            EXPECT_TRUE(reader.exists(row.readValue));
            EXPECT_EQ(reader.getInt(row.readValue), row.number);
            break;
        case Read::Missing:
        case Read::WrongType:
        {
            EXPECT_EQ(reader.exists(row.readValue), row.read == Read::WrongType);
            try
            {
                if (row.asString)
                    reader.getString(row.readValue);
                else
                    reader.getInt(row.readValue);
                ADD_FAILURE() << "no exception";
            }
            catch (const Poco::NotFoundException& e)
            {
                EXPECT_EQ(row.read, Read::Missing) << e.displayText();
                EXPECT_NE(e.message().find(readKey), std::string::npos) << e.message();
                EXPECT_NE(e.message().find("\"" + row.readValue + "\""), std::string::npos) << e.message();
            }
            catch (const Poco::DataFormatException& e)
            {
                EXPECT_EQ(row.read, Read::WrongType) << e.displayText();
                EXPECT_NE(e.message().find(readKey), std::string::npos) << e.message();
                EXPECT_NE(e.message().find("\"" + row.readValue + "\""), std::string::npos) << e.message();
            }
            break;
        }
        }
    }
}

TEST_F(RegistryKeyTest, ReadOnlyObjectsCreateNothing)
{
    const std::string key = kBase + "\\fw";
    {
        RegistryKey readOnly(key, true);
        EXPECT_FALSE(readOnly.exists());
        EXPECT_FALSE(readOnly.exists("pos"));
        EXPECT_TRUE(readOnly.values().empty());
        EXPECT_THROW(readOnly.getInt("pos"), Poco::NotFoundException);
        EXPECT_THROW(readOnly.setInt("pos", 1), Poco::IllegalStateException);
        EXPECT_THROW(readOnly.setString("filename", "a"), Poco::IllegalStateException);
        EXPECT_THROW(readOnly.deleteValue("pos"), Poco::IllegalStateException);
        // Reads and deletes through a writable object make no store either.
        RegistryKey writable(key, false);
        EXPECT_FALSE(writable.exists("pos"));
        EXPECT_THROW(writable.getString("filename"), Poco::NotFoundException);
        EXPECT_FALSE(writable.deleteValue("pos"));
    }
    EXPECT_FALSE(FileExists(m_store));

    RegistryKey(kBase + "\\other", false).setInt("pos", 1);
    ASSERT_TRUE(FileExists(m_store));
    {
        RegistryKey readOnly(key, true);
        EXPECT_FALSE(readOnly.exists("pos"));
        EXPECT_THROW(readOnly.setInt("pos", 1), Poco::IllegalStateException);
        RegistryKey writable(key, false);
        EXPECT_FALSE(writable.deleteValue("pos"));
    }
    EXPECT_FALSE(RegistryKey(key, true).exists());
}

TEST_F(RegistryKeyTest, FirstWriteCreatesTheKeyAndEveryKeyAbove)
{
    const std::string key = kBase + "\\a\\b\\c";
    RegistryKey writer(key, false);
    EXPECT_FALSE(writer.exists());
    writer.setString("filename", "current.log");
    writer.setInt("pos", 10);
    writer.setInt("Modified", 3);

    const struct
    {
        const char* name;
        std::string key;
        bool exists;
    } rows[] = {
        {"root key", "HKEY_LOCAL_MACHINE", true},
        {"SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE", true},
        {"base key", kBase, true},
        {"a", kBase + "\\a", true},
        {"a\\b", kBase + "\\A\\B", true},
        {"the key", key, true},
        {"the key, trailing separator", key + "\\", true},
        {"sibling", kBase + "\\a\\x", false},
        {"below the key", key + "\\d", false},
        {"other root key", "HKEY_CURRENT_USER\\SOFTWARE\\vozuvorurazi", false},
        {"name with a longer last part", kBase + "\\a\\bb", false},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RegistryKey(row.key, true).exists(), row.exists);
    }
    EXPECT_TRUE(RegistryKey(kBase + "\\a", true).values().empty());

    const std::vector<RegistryKey::Value> values = RegistryKey(key, true).values();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "filename");
    EXPECT_EQ(values[0].type, RegistryKey::ValueType::String);
    EXPECT_EQ(values[0].text, "current.log");
    EXPECT_EQ(values[1].name, "Modified");
    EXPECT_EQ(values[1].type, RegistryKey::ValueType::DWord);
    EXPECT_EQ(values[1].number, 3);
    EXPECT_EQ(values[2].name, "pos");
    EXPECT_EQ(values[2].number, 10);

    EXPECT_TRUE(writer.deleteValue("MODIFIED"));
    EXPECT_FALSE(writer.deleteValue("modified"));
    EXPECT_FALSE(writer.exists("modified"));
    EXPECT_TRUE(writer.exists());
}

TEST_F(RegistryKeyTest, KeyNamesMustStartWithARootKey)
{
    const struct
    {
        const char* name;
        const char* key;
        bool valid;
    } rows[] = {
        {"empty", "", false},
        {"no root key", "SOFTWARE\\vozuvorurazi", false},
        {"short root key name", "HKLM\\SOFTWARE", false},
        {"root key with a suffix", "HKEY_LOCAL_MACHINEX\\SOFTWARE", false},
        {"empty subkey name", "HKEY_LOCAL_MACHINE\\SOFTWARE\\\\vozuvorurazi", false},
        {"separator only", "\\", false},
        {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE\\SOFTWARE", true},
        {"HKEY_CURRENT_USER", "HKEY_CURRENT_USER\\x", true},
        {"HKEY_CLASSES_ROOT", "HKEY_CLASSES_ROOT\\x", true},
        {"HKEY_USERS", "HKEY_USERS\\x", true},
        {"HKEY_CURRENT_CONFIG", "HKEY_CURRENT_CONFIG\\x", true},
        {"root key in small letters", "hkey_local_machine\\x", true},
        {"root key alone", "HKEY_USERS", true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (row.valid)
        {
            EXPECT_NO_THROW(RegistryKey(row.key, false).setInt("v", 1));
        }
        else
        {
            try
            {
                RegistryKey key(row.key, false);
                ADD_FAILURE() << "accepted";
            }
            catch (const Poco::Exception& e)
            {
                EXPECT_NE(e.message().find(std::string("\"") + row.key + "\""), std::string::npos) << e.message();
            }
        }
    }
}

TEST_F(RegistryKeyTest, StoreFileIsNotWritableByOthers)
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
TEST_F(RegistryKeyTest, BrokenStoreRaisesOnEveryAccess)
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
TEST_F(RegistryKeyTest, ReplacedStoreFileIsReopened)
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

TEST_F(RegistryKeyTest, SixteenThreadsSaveAndReadAtOnce)
{
    constexpr int kThreads = 16;
    constexpr int kSaves = 200;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::string> messages(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            try
            {
                const std::string own = kBase + "\\task" + std::to_string(t);
                for (int i = 1; i <= kSaves; ++i)
                {
                    SaveCursor(own, "file" + std::to_string(t), i, -i);
                    RegistryKey(kBase + "\\shared", false).setInt("t" + std::to_string(t), i);
                }
            }
            catch (const Poco::Exception& e)
            {
                ++failures;
                messages[t] = e.displayText();
            }
        });
    }
    // A reader as the finds do it, while the writers run.
    std::thread reader([&] {
        try
        {
            while (writing)
            {
                RegistryKey key(kBase + "\\task0", true);
                if (key.exists("filename") && key.exists("pos"))
                {
                    EXPECT_EQ(key.getString("filename"), "file0");
                    EXPECT_GE(key.getInt("pos"), 1);
                }
            }
        }
        catch (const Poco::Exception& e)
        {
            ++failures;
            messages[kThreads] = e.displayText();
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    for (const std::string& message : messages)
        EXPECT_EQ(message, "");
    RegistryKey shared(kBase + "\\shared", true);
    for (int t = 0; t < kThreads; ++t)
    {
        SCOPED_TRACE(t);
        RegistryKey own(kBase + "\\task" + std::to_string(t), true);
        EXPECT_EQ(own.getString("filename"), "file" + std::to_string(t));
        EXPECT_EQ(own.getInt("pos"), kSaves);
        EXPECT_EQ(own.getInt("readtime"), -kSaves);
        EXPECT_EQ(shared.getInt("t" + std::to_string(t)), kSaves);
    }
}

// A second process writes the same store, into its own key and a shared one, for as long as
// this one does; neither sees an error and every last value is there.
TEST_F(RegistryKeyTest, SecondProcessWritesAtTheSameTime)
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
TEST_F(RegistryKeyTest, WritesSurviveTheWritersCrash)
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

}  // namespace
