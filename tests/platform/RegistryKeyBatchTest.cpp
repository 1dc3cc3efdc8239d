// RegistryKey::writeValues: several values in one transaction, saves of many threads committed
// together, and values skipped only while they still hold what would be written.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/RegistryKey.h"
#include "support/TestSupport.h"

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\batch";

RegistryKey::Value Text(const std::string& name, const std::string& text)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::String;
    value.text = text;
    return value;
}

RegistryKey::Value Number(const std::string& name, int number)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::DWord;
    value.number = number;
    return value;
}

class RegistryKeyBatchTest : public ::testing::Test
{
protected:
    void SetUp() override { SetRegistryStorePath(m_store); }
    void TearDown() override { SetRegistryStorePath(""); }

public:
    // Changes a value through a connection of its own, as another process would.
    void ChangeFromOutside(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_store.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

private:
    testsupport::TempDir m_dir;
    const std::string m_store = m_dir.file("registry.db");
};

}  // namespace

TEST_F(RegistryKeyBatchTest, WritesEveryValueAndRemovesTheNamedOnes)
{
    RegistryKey key(kKey, false);
    key.setString("fileid", "2049:77");
    key.setInt("FPHASH", 5);
    key.writeValues({Text("filename", "current.log"), Number("pos", -2), Number("readtime", 457601957)},
                    {"fileid", "fphash", "never-there"});

    RegistryKey reader(kKey, true);
    EXPECT_EQ(reader.getString("FileName"), "current.log");
    EXPECT_EQ(reader.getInt("pos"), -2);
    EXPECT_EQ(reader.getInt("readtime"), 457601957);
    EXPECT_FALSE(reader.exists("fileid"));
    EXPECT_FALSE(reader.exists("fphash"));

    // A value written again with another type takes that type.
    key.writeValues({Number("filename", 7)});
    EXPECT_EQ(reader.getInt("filename"), 7);
    EXPECT_THROW(reader.getString("filename"), Poco::DataFormatException);

    RegistryKey readOnly(kKey, true);
    EXPECT_THROW(readOnly.writeValues({Number("pos", 1)}), Poco::IllegalStateException);
    EXPECT_EQ(reader.getInt("pos"), -2);
}

TEST_F(RegistryKeyBatchTest, ARepeatedSaveStillWritesWhatWasChangedSinceItsLast)
{
    struct Row
    {
        const char* name;
        std::function<void(RegistryKeyBatchTest&)> change;  // between two saves of the same values
    };
    const std::vector<Row> rows = {
        {"another connection updates it",
         [](RegistryKeyBatchTest& test) {
             test.ChangeFromOutside("UPDATE registry_values SET data=99 WHERE name='pos'");
         }},
        {"another connection deletes it",
         [](RegistryKeyBatchTest& test) {
             test.ChangeFromOutside("DELETE FROM registry_values WHERE name='pos'");
         }},
        {"a single setter of this process", [](RegistryKeyBatchTest&) { RegistryKey(kKey, false).setInt("pos", 99); }},
        {"a removal of this process", [](RegistryKeyBatchTest&) { RegistryKey(kKey, false).deleteValue("pos"); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        RegistryKey key(kKey, false);
        key.writeValues({Text("filename", "current.log"), Number("pos", 1000)}, {"gone"});
        row.change(*this);
        key.writeValues({Text("filename", "current.log"), Number("pos", 1000)}, {"gone"});
        EXPECT_EQ(RegistryKey(kKey, true).getInt("pos"), 1000);

        // A value removed again after it came back from outside is removed.
        ChangeFromOutside("INSERT INTO registry_values(key, name, type, data) VALUES('" + kKey + "', 'gone', 4, 1)");
        key.writeValues({Number("pos", 1000)}, {"gone"});
        EXPECT_FALSE(RegistryKey(kKey, true).exists("gone"));
    }
}

TEST_F(RegistryKeyBatchTest, SavesOfManyThreadsAtOnceEachLandWhole)
{
    constexpr int kThreads = 16;
    constexpr int kSaves = 300;
    std::vector<std::thread> threads;
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &errors] {
            try
            {
                const std::string name = kKey + std::to_string(t);
                for (int n = 1; n <= kSaves; ++n)
                {
                    RegistryKey key(name, false);
                    // The name changes with every 100th save, the position with every save.
                    key.writeValues({Text("filename", "f" + std::to_string(n / 100)), Number("pos", n * 10 + t),
                                     Number("readtime", t)},
                                    n % 2 == 0 ? std::vector<std::string>{"odd"} : std::vector<std::string>{});
                    if (n % 2 == 1)
                        key.setInt("odd", n);
                }
            }
            catch (const Poco::Exception& e)
            {
                errors[t] = e.displayText();
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
    {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(errors[t], "");
        RegistryKey key(kKey + std::to_string(t), true);
        EXPECT_EQ(key.getString("filename"), "f" + std::to_string(kSaves / 100));
        EXPECT_EQ(key.getInt("pos"), kSaves * 10 + t);
        EXPECT_EQ(key.getInt("readtime"), t);
        EXPECT_FALSE(key.exists("odd"));
    }
}
