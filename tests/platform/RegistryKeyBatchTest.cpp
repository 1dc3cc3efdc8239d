// The registry store's one write path: writeValues and the setters each land whole, saves of many
// threads at once included.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include "platform/RegistryKey.h"
#include "support/RegistryValues.h"
#include "support/TestSupport.h"

using testsupport::Number;
using testsupport::Text;

namespace {

// The threaded tests append a number or a subkey to this, which gives each thread a key of its own
// within one store.
const std::string kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\batch";

// Gives each test its own store file in a fresh temporary directory. TearDown runs before the
// members are destroyed, so the store path is reset while that directory still exists.
class RegistryKeyBatchTest : public ::testing::Test
{
protected:
    void SetUp() override { SetRegistryStorePath(m_store); }
    void TearDown() override { SetRegistryStorePath(""); }

private:
    // Must stay declared before the store path, whose initializer calls it; members are
    // initialized in the order of declaration.
    testsupport::TempDir m_dir;
    const std::string m_store = m_dir.file("registry.db");
};

}  // namespace

TEST_F(RegistryKeyBatchTest, WritesEveryValueAndRemovesTheNamedOnes)
{
    RegistryKey key(kKey, false);
    // These two values exist only to be removed by the batch below. The second is removed as
    // "fphash", which shows that case does not matter, and naming a value that is not there is no
    // error.
    key.setString("fileid", "2049:77");
    key.setInt("FPHASH", 5);
    key.writeValues({Text("filename", "current.log"), Number("pos", -2), Number("readtime", 457601957)},
                    {"fileid", "fphash", "never-there"});

    // The second argument opens the key read-only. This reader stays open through later writes and
    // is expected to see them, not a snapshot from its opening.
    RegistryKey reader(kKey, true);
    EXPECT_EQ(reader.getString("FileName"), "current.log");
    EXPECT_EQ(reader.getInt("pos"), -2);
    EXPECT_EQ(reader.getInt("readtime"), 457601957);
    EXPECT_FALSE(reader.exists("fileid"));
    EXPECT_FALSE(reader.exists("fphash"));

    // A value written again with another type takes that type.
    key.writeValues({Number("filename", 7)});
    EXPECT_EQ(reader.getInt("filename"), 7);
    // Reading a value as the wrong type throws; the number 7 is not converted to text.
    EXPECT_THROW(reader.getString("filename"), Poco::DataFormatException);

    RegistryKey readOnly(kKey, true);
    EXPECT_THROW(readOnly.writeValues({Number("pos", 1)}), Poco::IllegalStateException);
    // The refused write must have left the earlier value in place.
    EXPECT_EQ(reader.getInt("pos"), -2);
}

TEST_F(RegistryKeyBatchTest, SavesOfManyThreadsAtOnceEachLandWhole)
{
    constexpr int kThreads = 16;
    constexpr int kSaves = 300;
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized, so each thread can write its own element
    // without a lock. The texts are checked on the main thread after the joins.
    std::vector<std::string> errors(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &errors] {
            // An exception that left a thread's function would end the whole program, so it is
            // kept as text for the check below.
            try
            {
                const std::string name = kKey + std::to_string(t);
                for (int n = 1; n <= kSaves; ++n)
                {
                    // Opened anew for each save, so opening and closing keys also runs
                    // concurrently with the other threads' writes.
                    RegistryKey key(name, false);
                    // The name changes with every 100th save, the position with every save.
                    key.writeValues({Text("filename", "f" + std::to_string(n / 100)), Number("pos", n * 10 + t),
                                     Number("readtime", t)},
                                    n % 2 == 0 ? std::vector<std::string>{"odd"} : std::vector<std::string>{});
                    // Odd saves add this value in a separate write and the next even save removes
                    // it within its batch. The number of saves must stay even for the final check
                    // that it is gone.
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
        // The last save has n = 300, so the file name is "f3" and the position is 3000 plus the
        // thread's number, for example 3007 for thread 7.
        EXPECT_EQ(key.getString("filename"), "f" + std::to_string(kSaves / 100));
        EXPECT_EQ(key.getInt("pos"), kSaves * 10 + t);
        EXPECT_EQ(key.getInt("readtime"), t);
        EXPECT_FALSE(key.exists("odd"));
    }
}

// Setters and removals of many threads share commits, yet each gets its own outcome: a removal
// reports its own value only, and a removal from a key nobody wrote makes no key.
TEST_F(RegistryKeyBatchTest, SettersAndRemovalsOfManyThreadsKeepTheirOwnOutcomes)
{
    constexpr int kThreads = 16;
    constexpr int kRounds = 200;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &errors] {
            const std::string mine = kKey + "\\writer" + std::to_string(t);
            const std::string never = kKey + "\\never" + std::to_string(t);
            try
            {
                // Stops at the first wrong outcome, so a later round cannot overwrite the message.
                for (int n = 0; n < kRounds && errors[t].empty(); ++n)
                {
                    RegistryKey key(mine, false);
                    // The names cycle through v0, v1 and v2, so a name comes back every third
                    // round after its removal.
                    const std::string name = "v" + std::to_string(n % 3);
                    key.setInt(name, n);
                    // Three removals with known answers: the value just written must be there, the
                    // same one again must not, and neither must one in the unwritten key. An
                    // answer mixed up with another thread's removal would break one of them.
                    if (!key.deleteValue(name))
                        errors[t] = "round " + std::to_string(n) + ": a written value was not there to remove";
                    else if (key.deleteValue(name))
                        errors[t] = "round " + std::to_string(n) + ": a removed value was removed again";
                    else if (RegistryKey(never, false).deleteValue(name))
                        errors[t] = "round " + std::to_string(n) + ": a value of an unwritten key was removed";
                    key.setInt("last", n);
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
        const std::vector<RegistryKey::Value> values = RegistryKey(kKey + "\\writer" + std::to_string(t), true).values();
        // Every "v" value was removed in its own round, so only "last" remains, holding 199 from
        // the final round.
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].name, "last");
        EXPECT_EQ(values[0].number, kRounds - 1);
        // The key was opened for writing in each round, yet neither the opening nor the removal
        // that found nothing may have created it.
        EXPECT_FALSE(RegistryKey(kKey + "\\never" + std::to_string(t), true).exists());
    }
}
