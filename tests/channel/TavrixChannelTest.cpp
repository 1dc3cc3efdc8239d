#include "tests/channel/TavrixChannelFixture.h"
#include "tests/channel/ChannelTestSystem.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

#include <json/json.h>

using namespace tavrixtest;

// --- home -------------------------------------------------------------------------------

TEST_F(TavrixChannelTest, MakesItsHomeBesideTheLibraryOnFirstUse)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_FALSE(ChannelPathExists(Home())) << "nothing is made before the first call";

    ASSERT_EQ(m_write("first", 5), 1);
    EXPECT_EQ(ReadRecords(HomeFile("out/records.log")), "first\n");
}

// --- policies ---------------------------------------------------------------------------

TEST_F(TavrixChannelTest, DeliversThePolicyFoundAtStartOnItsOwnThread)
{
    // The content is a JSON string that itself holds JSON, so the callback must get it with one
    // level of escaping removed.
    WritePolicy(R"({"id": 11, "version": 3, "content": "{\"Logs\": []}"})");
    ASSERT_NO_FATAL_FAILURE(Start());

    ASSERT_TRUE(WaitForDeliveries(1));
    const auto received = m_callback.Last();
    EXPECT_EQ(received.id, 11);
    EXPECT_EQ(received.version, 3);
    EXPECT_EQ(received.content, R"({"Logs": []})");
    EXPECT_NE(received.thread, std::this_thread::get_id());
    // The callback has counted the delivery before this line is sure to be in the log, so the line
    // is waited for too.
    EXPECT_TRUE(WaitFor([&] { return LogLinesWith("policy id 11 version 3 delivered to \"Harvex\"") == 1; }, 5s));
}

TEST_F(TavrixChannelTest, DeliversAgainOnlyWhenTheContentChanges)
{
    const std::string first = R"({"id": 1, "version": 1, "content": "first"})";
    WritePolicy(first);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForDeliveries(1));

    // The same bytes in a new file: a new inode and time, but nothing to deliver.
    WritePolicy(first);
    // Passes only when the wait runs its full time without a second delivery.
    EXPECT_FALSE(WaitFor([&] { return m_callback.Count() > 1; }, kTwoLooks));

    WritePolicy(R"({"id": 1, "version": 2, "content": "second"})");
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(m_callback.Last().version, 2);
    EXPECT_EQ(m_callback.Last().content, "second");
    EXPECT_FALSE(WaitFor([&] { return m_callback.Count() > 2; }, kTwoLooks));
    // The tools read what was delivered last from the channel's copy.
    EXPECT_EQ(ReadFile(HomeFile("out/policy.delivered.json")), R"({"id": 1, "version": 2, "content": "second"})");
}

TEST_F(TavrixChannelTest, AcceptsEveryWellFormedEnvelope)
{
    struct Row
    {
        const char* name;
        std::string envelope;
        std::int32_t id;
        std::int32_t version;
        std::string content;
        bool contentIsObject;  // compare as JSON values, not as text
    };
    // The lowest 32-bit number is spelled -2147483647 - 1 because the minus sign applies to a
    // finished literal, and 2147483648 doesn't fit a 32-bit int.
    const std::vector<Row> rows = {
        {"string content", R"({"id": 1, "version": 2, "content": "{\"Logs\": [1]}"})", 1, 2, R"({"Logs": [1]})", false},
        {"object content passed on as its JSON text",
         R"({"id": 3, "version": 4, "content": {"Logs": [{"FileName": "fw", "Index": "1,2"}], "n": 5}})", 3, 4,
         R"({"Logs": [{"FileName": "fw", "Index": "1,2"}], "n": 5})", true},
        {"comments and other members",
         "// written by hand\n{\"extra\": [1], \"id\": 5, /* old: 4 */ \"version\": -6, \"content\": \"x\"}", 5, -6,
         "x", false},
        {"32-bit limits", R"({"id": 2147483647, "version": -2147483648, "content": ""})", 2147483647,
         -2147483647 - 1, "", false},
        {"escapes resolved", R"({"id": 7, "version": 8, "content": "a\u00e9\n\"q\""})", 7, 8, "a\xc3\xa9\n\"q\"",
         false},
        {"non-ASCII object text", R"({"id": 9, "version": 10, "content": {"k": "\u00e9"}})", 9, 10,
         "{\"k\": \"\xc3\xa9\"}", true},
    };

    // One running channel takes all the rows. Each envelope differs from the one before it, which
    // is what makes the channel deliver again.
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The callback keeps earlier deliveries, so each row waits for one more than there were
        // before its file was put in place.
        const std::size_t before = m_callback.Count();
        WritePolicy(row.envelope);
        ASSERT_TRUE(WaitForDeliveries(before + 1));
        const auto received = m_callback.Last();
        EXPECT_EQ(received.id, row.id);
        EXPECT_EQ(received.version, row.version);
        if (row.contentIsObject)
        {
            // An object is handed on as JSON text whose spacing and escapes may differ from the
            // row's, so both sides are parsed and compared as values.
            Json::Value delivered, expected;
            ASSERT_TRUE(Json::Reader().parse(received.content, delivered)) << received.content;
            ASSERT_TRUE(Json::Reader().parse(row.content, expected));
            EXPECT_EQ(delivered, expected) << received.content;
        }
        else
        {
            EXPECT_EQ(received.content, row.content);
        }
    }
    EXPECT_EQ(RejectedCount(), 0u);
}

TEST_F(TavrixChannelTest, RejectsEveryMalformedEnvelopeWithOneLogLine)
{
    struct Row
    {
        const char* name;
        std::string envelope;
        std::string reason;
    };
    // `reason` is looked for inside the log line, so it can be just the start of a longer message,
    // as in "\"content\" is neither".
    const std::vector<Row> rows = {
        {"half-written file", R"({"id": 7, "version": 8, "content": {"Logs": [)", "not valid JSON"},
        {"empty file", "", "not valid JSON"},
        {"two envelopes", R"({"id": 1, "version": 1, "content": "a"} {"id": 2})", "not valid JSON"},
        {"top level an array", R"([{"id": 1, "version": 1, "content": "a"}])", "top level is not an object"},
        {"id missing", R"({"version": 1, "content": "a"})", "\"id\" is missing"},
        {"version missing", R"({"id": 1, "content": "a"})", "\"version\" is missing"},
        {"content missing", R"({"id": 1, "version": 1})", "\"content\" is missing"},
        {"id as text", R"({"id": "1", "version": 1, "content": "a"})", "\"id\" is not a 32-bit integer"},
        {"version with a fraction", R"({"id": 1, "version": 2.0, "content": "a"})",
         "\"version\" is not a 32-bit integer"},
        {"id beyond 32 bits", R"({"id": 2147483648, "version": 1, "content": "a"})", "\"id\" is not a 32-bit integer"},
        {"content a number", R"({"id": 1, "version": 1, "content": 5})", "\"content\" is neither"},
        {"content an array", R"({"id": 1, "version": 1, "content": ["a"]})", "\"content\" is neither"},
        {"content null", R"({"id": 1, "version": 1, "content": null})", "\"content\" is neither"},
        // Nesting past the reader's limit is a refusal like any other, not an end of the thread.
        {"content with arrays 1,000 deep",
         R"({"id": 1, "version": 1, "content": {"a": )" + std::string(1000, '[') + std::string(1000, ']') + "}}",
         "not valid JSON"},
        {"content with arrays 100,000 deep",
         R"({"id": 1, "version": 1, "content": {"a": )" + std::string(100000, '[') + std::string(100000, ']') + "}}",
         "not valid JSON"},
        {"an envelope of objects 100,000 deep", [] {
             // Each round opens one more object, and the braces at the end close all 100,000
             // around the innermost "{}". The text is balanced, so the refusal comes from its
             // depth and not from a missing brace.
             std::string text;
             for (int i = 0; i < 100000; ++i)
                 text += R"({"id": 1, "version": 1, "content": )";
             return text + "{}" + std::string(100000, '}');
         }(),
         "not valid JSON"},
        {"deep nesting in a cut-off file", R"({"id": 1, "version": 1, "content": )" + std::string(50000, '['),
         "not valid JSON"},
    };

    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // All rows share one channel.log, so the lines are counted from just before this row's
        // file appears; exactly one more may follow.
        const std::size_t before = RejectedCount();
        WritePolicy(row.envelope);
        ASSERT_TRUE(WaitFor([&] { return RejectedCount() > before; }, kDeliveryTimeout));
        EXPECT_EQ(RejectedCount(), before + 1);
        EXPECT_NE(LastLogLine().find(row.reason), std::string::npos) << LastLogLine();
        EXPECT_EQ(m_callback.Count(), 0u);
    }
}

TEST_F(TavrixChannelTest, LogsABadEnvelopeOnceThenDeliversTheNextGoodOne)
{
    WritePolicy(R"({"id": 1, "version": )");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return RejectedCount() == 1; }, kDeliveryTimeout));
    // The bad file stays in place over further looks, and must neither be logged again nor
    // delivered.
    EXPECT_FALSE(WaitFor([&] { return RejectedCount() > 1 || m_callback.Count() > 0; }, kTwoLooks));

    WritePolicy(R"({"id": 1, "version": 2, "content": "good"})");
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(m_callback.Last().content, "good");
    EXPECT_EQ(RejectedCount(), 1u);

    for (const std::string& line : ReadLines(HomeFile("channel.log")))
        EXPECT_TRUE(IsStamped(line)) << line;
}

TEST_F(TavrixChannelTest, AFirstCallbackAddedAfterRunStillGetsThePolicyFoundAtStart)
{
    WritePolicy(R"({"id": 4, "version": 4, "content": "early"})");
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(m_run(), 1);
    // A null callback is refused with 0 and must not pass for the first callback: the policy found
    // at start still has to reach the real one added next.
    EXPECT_EQ(m_add("Harvex", 6, nullptr), 0);

    ASSERT_EQ(m_add("Harvex", 6, &m_callback), 1);
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(m_callback.Last().content, "early");
}

// --- records and states -----------------------------------------------------------------

TEST_F(TavrixChannelTest, WriteAppendsEachRecordAsOneLine)
{
    struct Row
    {
        const char* name;
        const char* data;
        std::int32_t length;
        int result;
        std::string line;  // what records.log gains
    };
    const std::vector<Row> rows = {
        {"plain record", "t|a%7Cb|c", 9, 1, "t|a%7Cb|c\n"},
        {"only the given length", "abcdef", 3, 1, "abc\n"},
        {"empty record", "", 0, 1, "\n"},
        {"NUL bytes kept", "a\0b", 3, 1, std::string("a\0b\n", 4)},
        {"null data", nullptr, 3, 0, ""},
        {"null data, no length", nullptr, 0, 0, ""},
        {"negative length", "abc", -1, 0, ""},
    };

    ASSERT_NO_FATAL_FAILURE(Load());
    std::string expected;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(m_write(row.data, row.length), row.result);
        expected += row.line;
        // In the file as soon as "write" returns.
        EXPECT_EQ(ReadRecords(HomeFile("out/records.log")), expected);
    }
}

TEST_F(TavrixChannelTest, ConcurrentWritesKeepEveryRecordWhole)
{
    constexpr int kThreads = 16;
    constexpr int kRecordsPerThread = 2000;
    // Every 50th record is longer than a page, so that a writer that splits a record into
    // several writes shows.
    const auto recordOf = [](int thread, int n) {
        const std::size_t length = n % 50 == 0 ? 8000 + n % 7 * 1000 : 1 + (thread * 131 + n * 17) % 200;
        return std::to_string(thread) + ":" + std::to_string(n) + ":" +
               std::string(length, static_cast<char>('a' + (thread + n) % 26)) + ":end";
    };

    ASSERT_NO_FATAL_FAILURE(Load());
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int n = 0; n < kRecordsPerThread; ++n)
            {
                const std::string record = recordOf(t, n);
                if (m_write(record.data(), static_cast<std::int32_t>(record.size())) != 1)
                    ++failures;
            }
        });
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(failures.load(), 0);

    const auto lines = ReadRecordLines(HomeFile("out/records.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
    std::set<std::pair<int, int>> seen;
    std::size_t broken = 0;
    for (const std::string& line : lines)
    {
        int thread = -1, n = -1;
        if (std::sscanf(line.c_str(), "%d:%d:", &thread, &n) != 2 || thread < 0 || thread >= kThreads || n < 0 ||
            n >= kRecordsPerThread || line != recordOf(thread, n) || !seen.insert({thread, n}).second)
        {
            if (++broken <= 3)
                ADD_FAILURE() << "broken or repeated line of " << line.size() << " bytes: " << line.substr(0, 60);
        }
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(seen.size(), lines.size());
}

TEST_F(TavrixChannelTest, SendStateAppendsOneLinePerReport)
{
    struct Row
    {
        const char* name;
        std::int32_t id;
        std::int32_t version;
        std::int32_t code;
        const char* time;
        std::int32_t length;
        int result;
        std::string line;
    };
    // A line is id, version, code and time joined by commas. The time is cut to the given length,
    // so 10 characters of "1700000000999" give 1700000000, and a refused report adds nothing.
    const std::vector<Row> rows = {
        {"applied policy", 7, 3, 4, "1700000000", 10, 1, "7,3,4,1700000000\n"},
        {"unreadable task, extreme numbers", -1, -2147483647 - 1, 5, "12", 2, 1, "-1,-2147483648,5,12\n"},
        {"only the given length of time", 1, 2, 4, "1700000000999", 10, 1, "1,2,4,1700000000\n"},
        {"null time", 1, 2, 4, nullptr, 10, 0, ""},
        {"negative length", 1, 2, 4, "17", -2, 0, ""},
    };

    ASSERT_NO_FATAL_FAILURE(Load());
    std::string expected;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(m_sendState(row.id, row.version, row.code, row.time, row.length), row.result);
        expected += row.line;
        EXPECT_EQ(ReadFile(HomeFile("out/state.log")), expected);
    }
}

TEST_F(TavrixChannelTest, WriteAndSendStateReturnZeroWhenTheFileCannotBeWritten)
{
    // Directories where the files should be: every open fails.
    MakeDirectories(HomeFile("out/records.log"));
    MakeDirectories(HomeFile("out/state.log"));
    ASSERT_NO_FATAL_FAILURE(Load());

    EXPECT_EQ(m_write("abc", 3), 0);
    EXPECT_EQ(m_sendState(1, 1, 4, "1700000000", 10), 0);
}

namespace {

// An array and not a pointer, so that sizeof gives its length with the closing NUL, which the
// writer takes off again. It holds no newline, so a whole record reads back as one line.
constexpr char kExitRecord[] = "record|that|must|stay|whole";

// Which thread calls exit, and what the others are doing at that moment.
enum class ExitKind
{
    FromMainThread,
    FromInsideTheCallback,
    WhileAnotherThreadWrites,
};

// Runs in the child: loads the channel from `host`, lets it deliver, then ends the process
// with exit(0) as `how` says. Any other exit status tells the parent which step failed.
[[noreturn]] void RunChannelUntilExit(const std::string& host, ExitKind how)
{
    // A hang, at exit too, ends the process with its own status, so that it fails the case
    // instead of stalling it.
    std::thread([] {
        // Longer than the waits below, 10 and 5 seconds, so that those end first with their own
        // status. _Exit skips exit handlers and static destructors, where the hang may be.
        std::this_thread::sleep_for(30s);
        std::_Exit(14);
    }).detach();
    const std::string file = LibraryFileName("tavrix");
    MakeDirectories(host + "/tavrix");
    CopyFile(BinDir() + "/" + file, host + "/" + file);
    // Written in place without a rename, as no channel is watching yet.
    WriteFile(host + "/tavrix/policy.json", R"({"id": 1, "version": 1, "content": "a"})");
    // From here on nothing calls "stop" or frees the library, so exit meets its threads still
    // running.
    LibraryHandle library = LoadDynamicLibrary(host + "/" + file);
    if (library == nullptr)
        std::_Exit(10);
    const auto add = reinterpret_cast<AddEntry>(FindLibraryExport(library, "add"));
    const auto run = reinterpret_cast<RunEntry>(FindLibraryExport(library, "run"));
    // Static: the writer goes on while exit runs, after this frame is gone.
    static WriteEntry s_write = reinterpret_cast<WriteEntry>(FindLibraryExport(library, "write"));
    static std::atomic<int> s_written{0};
    static CRecordingCallback s_callback;
    // Set before "add" and "run", because the callback reads onPolicy without a lock. exit then
    // runs on the channel's own thread, one of those that "stop" would join.
    if (how == ExitKind::FromInsideTheCallback)
        s_callback.onPolicy = [](const PolicyResult&) { std::exit(0); };
    if (add("Harvex", 6, &s_callback) != 1 || run() != 1)
        std::_Exit(11);
    // The main thread never returns, so status 0 can come only from the callback; if that is never
    // called, the thread above ends the process with 14.
    if (how == ExitKind::FromInsideTheCallback)
        for (;;)
            std::this_thread::sleep_for(1s);
    // A delivery proves that the channel's thread is at work before the process ends.
    if (!WaitFor([] { return s_callback.Count() == 1; }, kDeliveryTimeout))
        std::_Exit(12);
    if (how == ExitKind::WhileAnotherThreadWrites)
    {
        // Never told to stop, so that it can be in the middle of a write when exit runs.
        std::thread([] {
            for (;;)
                if (s_write(kExitRecord, sizeof kExitRecord - 1) == 1)
                    ++s_written;
        }).detach();
        // Makes sure that writing is well under way, and gives the parent a number of lines to
        // count on.
        if (!WaitFor([] { return s_written.load() > 100; }, 5s))
            std::_Exit(13);
    }
    std::exit(0);
}

// Where the children of one run of the test below put their host directories. The child
// of a death test runs the test body again from its start, so it finds the parent's
// directory through the environment instead of making one of its own.
class CExitTestDirectory
{
public:
    CExitTestDirectory()
    {
        // In a child the variable is already set: it takes over the path and leaves m_dir empty,
        // so the directory still belongs to the parent.
        if (const char* inherited = std::getenv(kVariable))
        {
            m_strPath = inherited;
            return;
        }
        m_dir.emplace();
        m_strPath = m_dir->path();
        // Must be set before the first child starts, since the child gets the path from its
        // environment.
        SetTestVariable(kVariable, m_strPath);
    }
    ~CExitTestDirectory()
    {
        // Only the process that made the directory clears the variable. This body runs before the
        // members are destroyed, so the variable is gone before m_dir is.
        if (m_dir)
            UnsetTestVariable(kVariable);
    }
    const std::string& path() const { return m_strPath; }

private:
    static constexpr const char* kVariable = "HARVEX_TAVRIX_EXIT_TEST_DIR";
    std::optional<TempDir> m_dir;
    std::string m_strPath;
};

}  // namespace

// The process ends while the channel runs; it must end with its own exit status. Each case
// runs in a freshly started copy of this program (a bare fork would carry the parent's
// library state without the threads behind it).
TEST(TavrixChannelExitTest, TheProcessExitsCleanlyWhileTheChannelRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row
    {
        const char* name;
        ExitKind how;
    };
    const std::vector<Row> rows = {
        {"exit on the main thread while watching", ExitKind::FromMainThread},
        {"exit inside the policy callback", ExitKind::FromInsideTheCallback},
        {"exit while another thread writes records", ExitKind::WhileAnotherThreadWrites},
    };

    const CExitTestDirectory base;
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string host = base.path() + "/" + std::to_string(i);
        EXPECT_EXIT(RunChannelUntilExit(host, row.how), ::testing::ExitedWithCode(0), "");
        if (row.how == ExitKind::WhileAnotherThreadWrites)
        {
            const auto lines = ReadRecordLines(host + "/tavrix/out/records.log");
            EXPECT_GT(lines.size(), 100u);
            for (const std::string& line : lines)
                ASSERT_EQ(line, kExitRecord);
        }
    }
}
