/*
 * Tests RegistryKey as a store of strings and ints, addressed by a key path and a value name. The
 * fixture points the process-wide store path into a temporary directory for each test, so a test
 * does not meet values another one left. Values are mostly written through an object made with
 * false, which may write, and checked through a separate one made with true, so what is compared
 * has gone through the store. The table-driven tests name the current row with SCOPED_TRACE, as
 * the assertions in their loops are shared by the rows. The last two tests add load: seventeen
 * threads at once, then a key holding 41 values.
 */
#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/RegistryKey.h"
#include "support/TestSupport.h"

namespace {

// Has no trailing separator, so a test appends "\\" and a subkey name to get a key of its own.
const std::string kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi";

// The collectors' cursor save: one key object made, three values written, the object dropped.
void SaveCursor(const std::string& key, const std::string& file, int position, int readTime)
{
    // The setters need false here, as an object made with true throws IllegalStateException from
    // them. The three values are separate writes, so another thread can see the key between two of
    // them; "filename" goes first and "pos" second.
    RegistryKey cursor(key, false);
    cursor.setString("filename", file);
    cursor.setInt("pos", position);
    cursor.setInt("readtime", readTime);
}

class RegistryKeyTest : public ::testing::Test
{
protected:
    // The path is state of the whole process, not of a key object, so it has to be set before a
    // test makes its first RegistryKey.
    void SetUp() override { SetRegistryStorePath(m_store); }
    // Runs before the fixture's members are destroyed, so the store path no longer points into
    // m_dir when the directory object goes.
    void TearDown() override { SetRegistryStorePath(""); }

    testsupport::TempDir m_dir;
    // Must stay declared after m_dir: members are initialized in order of declaration, and this
    // initializer calls m_dir.file().
    const std::string m_store = m_dir.file("registry.db");
};

// Each row writes one value into a key of its own and reads it back, maybe under other names.
TEST_F(RegistryKeyTest, TypedValuesAndNamesWithoutCase)
{
    // Missing and WrongType both end in an exception but differ in its type and in what exists()
    // returns.
    enum class Read { String, Int, Missing, WrongType };
    struct Row
    {
        const char* name;
        std::function<void(RegistryKey&)> write;
        bool otherCase;  // the reader spells the key in other letter case throughout
        // The value name handed to the reads, which may differ in case from the one written or
        // name a value that was not written.
        std::string readValue;
        Read read;
        bool asString;  // what the failing reads try
        // Compared only for Read::String, as number is only for Read::Int; other rows fill them
        // with "" and 0.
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
        // Names in another code page, cut and overlong sequences, an encoded surrogate.
        {"bytes that are no UTF-8", [](RegistryKey& k) { k.setString("f", "caf\xE9 \xE2\x82 \xC0\xAF \xED\xA0\x80"); },
         false, "f", Read::String, true, "caf\xE9 \xE2\x82 \xC0\xAF \xED\xA0\x80", 0},
        {"four-byte UTF-8", [](RegistryKey& k) { k.setString("f", "\xF0\x9F\x93\x9C.log"); }, false, "f",
         Read::String, true, "\xF0\x9F\x93\x9C.log", 0},
        {"number", [](RegistryKey& k) { k.setInt("pos", 123456); }, false, "pos", Read::Int, false, "", 123456},
        {"smallest number", [](RegistryKey& k) { k.setInt("pos", INT_MIN); }, false, "pos", Read::Int, false, "",
         INT_MIN},
        {"all bits set", [](RegistryKey& k) { k.setInt("pos", -1); }, false, "pos", Read::Int, false, "", -1},
        {"key name in other case", [](RegistryKey& k) { k.setInt("pos", 7); }, true, "pos", Read::Int, false, "", 7},
        {"value name in other case", [](RegistryKey& k) { k.setString("FileName", "x"); }, false, "FILENAME",
         Read::String, true, "x", 0},
        {"last write wins, type too",
         [](RegistryKey& k) {
             // The two names differ only in case, so the second write must replace the first value
             // together with its type. Were both kept, getInt("pos") could meet the string "5"
             // instead of returning 6.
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
        // A key for each row keeps one row's "pos" or "filename" from being found by a later row
        // that expects it to be missing.
        const std::string key = kBase + "\\row" + std::to_string(i);
        {
            // The inner scope ends the writer before the reader is made, so the value has to come
            // from the store. The "missing key" row writes nothing, and so its key is not created.
            RegistryKey writer(key, false);
            row.write(writer);
        }
        // The row "key name in other case" has index 8: it writes to a key ending in
        // "vozuvorurazi\\row8" and reads from one ending in "VOZUVORURAZI\\ROW8", with the root
        // key in small letters too.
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
            // exists() asks for the name whatever the type, so it is true for a value of the wrong
            // type and false for a missing one.
            EXPECT_EQ(reader.exists(row.readValue), row.read == Read::WrongType);
            try
            {
                if (row.asString)
                    reader.getString(row.readValue);
                else
                    reader.getInt(row.readValue);
                // Reached only when the getter returned. ADD_FAILURE records the failure without
                // throwing, so the handlers below do not run for it.
                ADD_FAILURE() << "no exception";
            }
            catch (const Poco::NotFoundException& e)
            {
                // Each handler checks that its exception type is the one the row expects, so a
                // missing value reported as a format error fails, and the reverse. An exception of
                // another type leaves the test body and ends the remaining rows.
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

// Goes through the same key twice: first with nothing written yet, then with a store that holds a
// sibling key. The two cases can take different paths in the implementation, and neither may
// create the key.
TEST_F(RegistryKeyTest, ReadOnlyObjectsCreateNothing)
{
    const std::string key = kBase + "\\fw";
    {
        RegistryKey readOnly(key, true);
        EXPECT_FALSE(readOnly.exists());
        EXPECT_FALSE(readOnly.exists("pos"));
        EXPECT_TRUE(readOnly.values().empty());
        EXPECT_THROW(readOnly.getInt("pos"), Poco::NotFoundException);
        // A read-only object refuses by its mode, even where there is nothing to change:
        // deleteValue throws here, while the writable object below returns false for the same
        // missing value.
        EXPECT_THROW(readOnly.setInt("pos", 1), Poco::IllegalStateException);
        EXPECT_THROW(readOnly.setString("filename", "a"), Poco::IllegalStateException);
        EXPECT_THROW(readOnly.deleteValue("pos"), Poco::IllegalStateException);
        // Reads and deletes through a writable object make no store either.
        RegistryKey writable(key, false);
        EXPECT_FALSE(writable.exists("pos"));
        EXPECT_THROW(writable.getString("filename"), Poco::NotFoundException);
        EXPECT_FALSE(writable.deleteValue("pos"));
    }
    EXPECT_FALSE(RegistryKey("HKEY_LOCAL_MACHINE\\SOFTWARE", true).exists());

    // Writing a sibling creates the store and the keys above it but not "fw", which sets up the
    // second pass.
    RegistryKey(kBase + "\\other", false).setInt("pos", 1);
    // Stops the test if the parent key is absent, since the checks below would then only repeat
    // the first pass.
    ASSERT_TRUE(RegistryKey(kBase, true).exists());
    {
        RegistryKey readOnly(key, true);
        EXPECT_FALSE(readOnly.exists("pos"));
        EXPECT_THROW(readOnly.setInt("pos", 1), Poco::IllegalStateException);
        RegistryKey writable(key, false);
        EXPECT_FALSE(writable.deleteValue("pos"));
    }
    EXPECT_FALSE(RegistryKey(key, true).exists());
}

// Checks which keys one write brings into being, then how values are listed and removed.
TEST_F(RegistryKeyTest, FirstWriteCreatesTheKeyAndEveryKeyAbove)
{
    const std::string key = kBase + "\\a\\b\\c";
    RegistryKey writer(key, false);
    // Making a writable object does not create its key; the first setter does.
    EXPECT_FALSE(writer.exists());
    writer.setString("filename", "current.log");
    writer.setInt("pos", 10);
    writer.setInt("Modified", 3);

    // Besides the created keys, the rows cover near misses. "\\a\\bb" begins with the text of the
    // existing "\\a\\b", so a lookup comparing only a prefix would wrongly find it, and "\\A\\B"
    // and the trailing separator must still lead to existing keys.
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
    // A key made only as a parent has no values, and the listing does not include those of the
    // subkeys.
    EXPECT_TRUE(RegistryKey(kBase + "\\a", true).values().empty());

    // The list is ordered by name without regard to case, not by time of writing: filename,
    // Modified, pos. Plain byte order would put "Modified" first, as 'M' is 0x4D and 'f' is 0x66.
    const std::vector<RegistryKey::Value> values = RegistryKey(key, true).values();
    // Has to be an ASSERT, because the lines below index the vector and a shorter one would be
    // read out of bounds.
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "filename");
    EXPECT_EQ(values[0].type, RegistryKey::ValueType::String);
    EXPECT_EQ(values[0].text, "current.log");
    EXPECT_EQ(values[1].name, "Modified");
    EXPECT_EQ(values[1].type, RegistryKey::ValueType::DWord);
    EXPECT_EQ(values[1].number, 3);
    EXPECT_EQ(values[2].name, "pos");
    EXPECT_EQ(values[2].number, 10);

    // The result tells whether the value was there, so the second removal, in yet another case,
    // returns false. The key itself remains, still holding "filename" and "pos".
    EXPECT_TRUE(writer.deleteValue("MODIFIED"));
    EXPECT_FALSE(writer.deleteValue("modified"));
    EXPECT_FALSE(writer.exists("modified"));
    EXPECT_TRUE(writer.exists());
}

// The first part must be a complete root key name in any letter case, and no part between
// separators may be empty.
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
            // Also writes a value, so that an accepted name is shown to work in the store and not
            // only in the constructor.
            EXPECT_NO_THROW(RegistryKey(row.key, false).setInt("v", 1));
        }
        else
        {
            try
            {
                // Nothing is called on the object, so a bad name must already be refused by the
                // constructor.
                RegistryKey key(row.key, false);
                ADD_FAILURE() << "accepted";
            }
            catch (const Poco::Exception& e)
            {
                // The name is looked for with its quotes, so for the empty name the message must
                // contain two quotes in a row.
                EXPECT_NE(e.message().find(std::string("\"") + row.key + "\""), std::string::npos) << e.message();
            }
        }
    }
}

// Sixteen writers each save to a key of their own and to one shared key while another thread
// reads. No access may throw, and the last value of each writer must be there at the end.
TEST_F(RegistryKeyTest, SixteenThreadsSaveAndReadAtOnce)
{
    constexpr int kThreads = 16;
    constexpr int kSaves = 200;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    // One slot for each writer and the last, index 16, for the reader. No two threads write the
    // same string, so no lock is needed, and the main thread looks only after the joins.
    std::vector<std::string> messages(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop changes it while the threads run. The captured
        // references stay valid, as the threads are joined before the function returns.
        threads.emplace_back([&, t] {
            try
            {
                const std::string own = kBase + "\\task" + std::to_string(t);
                for (int i = 1; i <= kSaves; ++i)
                {
                    // Position and read time get opposite signs, so values that were swapped or
                    // mixed up would show.
                    SaveCursor(own, "file" + std::to_string(t), i, -i);
                    // All writers use the same key but different value names, t0 to t15, so a
                    // write that put back an old state of the whole key would lose another
                    // thread's value.
                    RegistryKey(kBase + "\\shared", false).setInt("t" + std::to_string(t), i);
                }
            }
            catch (const Poco::Exception& e)
            {
                // The exception is caught here since one leaving a thread's function would call
                // std::terminate and end the whole test program.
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
                // The reader may start before the first save or fall between its writes, so it
                // reads only once both values exist.
                if (key.exists("filename") && key.exists("pos"))
                {
                    EXPECT_EQ(key.getString("filename"), "file0");
                    // The position changes between reads, but the first one saved is 1 and they
                    // only rise, so this holds at whatever moment the read falls.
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
    // Cleared only after the writers are joined, so that the reader can run as long as they do.
    // Joining the reader before this would never return unless it had failed.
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
        // The last save has i equal to 200, which leaves "pos" at 200 and "readtime" at -200.
        EXPECT_EQ(own.getInt("pos"), kSaves);
        EXPECT_EQ(own.getInt("readtime"), -kSaves);
        EXPECT_EQ(shared.getInt("t" + std::to_string(t)), kSaves);
    }
}

// Value names of any length are listed, and a key with many values lists every one of them.
TEST_F(RegistryKeyTest, ListsEveryValueWhateverItsName)
{
    const std::string key = kBase + "\\names";
    RegistryKey writer(key, false);
    // Longer than a buffer of 256 characters could hold, so a listing with a fixed buffer of that
    // size would cut or drop it.
    const std::string longName(300, 'n');
    writer.setInt(longName, 1);
    // Starting at 100 gives v100 to v139, all with three digits, so order by name equals order by
    // number. With v0 to v39, "v10" would come before "v2" and the index check below would not
    // hold.
    for (int i = 0; i < 40; ++i)
        writer.setInt("v" + std::to_string(100 + i), i);
    const std::vector<RegistryKey::Value> values = RegistryKey(key, true).values();
    ASSERT_EQ(values.size(), 41u);
    // 'n' sorts before 'v', so the long name takes index 0 and the numbered ones follow from index
    // 1.
    EXPECT_EQ(values[0].name, longName);
    for (int i = 0; i < 40; ++i)
    {
        EXPECT_EQ(values[i + 1].name, "v" + std::to_string(100 + i));
        EXPECT_EQ(values[i + 1].number, i);
    }
    EXPECT_EQ(RegistryKey(key, true).getInt(longName), 1);
}

}  // namespace
