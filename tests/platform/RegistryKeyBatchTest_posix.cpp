// The SQLite store's write path skips values only while they still hold what would be written,
// whatever another connection changed meanwhile.
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/RegistryKey.h"
#include "support/RegistryValues.h"
#include "support/TestSupport.h"

using testsupport::Number;
using testsupport::Text;

namespace {

const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\batch";

class RegistryStoreBatchTest : public ::testing::Test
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


// Every setter skips what it knows the store holds; each row changes the store between two
// equal saves, and both ways of saving must still write (and remove) what is needed.
TEST_F(RegistryStoreBatchTest, ARepeatedSaveStillWritesWhatWasChangedSinceItsLast)
{
    struct Row
    {
        const char* name;
        std::function<void(RegistryStoreBatchTest&)> change;  // between two saves of the same values
    };
    const std::vector<Row> rows = {
        {"another connection updates it",
         [](RegistryStoreBatchTest& test) {
             test.ChangeFromOutside("UPDATE registry_values SET data=99 WHERE name='pos'");
         }},
        {"another connection deletes it",
         [](RegistryStoreBatchTest& test) {
             test.ChangeFromOutside("DELETE FROM registry_values WHERE name='pos'");
         }},
        {"a single setter of this process", [](RegistryStoreBatchTest&) { RegistryKey(kKey, false).setInt("pos", 99); }},
        {"a removal of this process", [](RegistryStoreBatchTest&) { RegistryKey(kKey, false).deleteValue("pos"); }},
        {"a batch of this process",
         [](RegistryStoreBatchTest&) { RegistryKey(kKey, false).writeValues({Number("pos", 99)}); }},
    };
    struct Form
    {
        const char* name;
        std::function<void(RegistryKey&, int pos)> save;  // filename, pos, and "gone" removed
    };
    const std::vector<Form> forms = {
        {"one batch",
         [](RegistryKey& key, int pos) { key.writeValues({Text("filename", "current.log"), Number("pos", pos)}, {"gone"}); }},
        {"setters and deleteValue",
         [](RegistryKey& key, int pos) {
             key.setString("filename", "current.log");
             key.setInt("pos", pos);
             key.deleteValue("gone");
         }},
    };
    for (const Form& form : forms)
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(form.name) + ", " + row.name);
            RegistryKey key(kKey, false);
            form.save(key, 1000);
            row.change(*this);
            form.save(key, 1000);
            RegistryKey reader(kKey, true);
            EXPECT_EQ(reader.exists("pos") ? reader.getInt("pos") : -1, 1000);

            // A value removed again after it came back from outside is removed.
            ChangeFromOutside("INSERT INTO registry_values(key, name, type, data) VALUES('" + kKey + "', 'gone', 4, 1)");
            form.save(key, 1000);
            EXPECT_FALSE(RegistryKey(kKey, true).exists("gone"));
        }

    // deleteValue tells whether the value was there, also when it came back from outside.
    RegistryKey key(kKey, false);
    key.setInt("back", 1);
    EXPECT_TRUE(key.deleteValue("back"));
    EXPECT_FALSE(key.deleteValue("back"));
    ChangeFromOutside("INSERT INTO registry_values(key, name, type, data) VALUES('" + kKey + "', 'back', 4, 2)");
    EXPECT_TRUE(key.deleteValue("BACK"));
    EXPECT_FALSE(RegistryKey(kKey, true).exists("back"));
}
}  // namespace
