#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "policy/PolicyCallback.h"
#include "support/TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using AddEntry = int (*)(const char*, std::int32_t, COnPolicyResultCallback*);
using RunEntry = int (*)();
using WriteEntry = int (*)(const char*, std::int32_t);
using SendStateEntry = int (*)(std::int32_t, std::int32_t, std::int32_t, const char*, std::int32_t);

// The channel looks once a second; this leaves room for a slow machine.
constexpr auto kDeliveryTimeout = 10s;
// Long enough for at least two further looks at an unchanged file.
constexpr auto kTwoLooks = 2500ms;

std::size_t CountEntries(const char* directory)
{
    std::size_t count = 0;
    if (DIR* dir = ::opendir(directory))
    {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

std::size_t ThreadCount()
{
    return CountEntries("/proc/self/task");
}

std::size_t DescriptorCount()
{
    return CountEntries("/proc/self/fd");
}

// "2024-05-01T10:00:00Z " followed by a message.
bool IsStamped(const std::string& line)
{
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() <= shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

// Records every policy it is handed; `onPolicy`, when set, runs after the record is kept.
class CRecordingCallback final : public COnPolicyResultCallback
{
public:
    struct Received
    {
        std::int32_t id;
        std::int32_t version;
        std::string content;
        std::thread::id thread;
    };

    void OnPolicyResult(const PolicyResult* policy) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back({policy->id, policy->version, policy->content, std::this_thread::get_id()});
        }
        if (onPolicy)
            onPolicy(*policy);
    }

    std::vector<Received> All() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::size_t Count() const { return All().size(); }
    Received Last() const { return All().back(); }

    std::function<void(const PolicyResult&)> onPolicy;

private:
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
};

// The real libtavrix.so, copied into a temporary host directory and loaded from there.
class TavrixChannelTest : public ::testing::Test
{
protected:
    void TearDown() override { Unload(); }

    std::string LibraryPath() const { return m_host.file("libtavrix.so"); }
    std::string Home() const { return m_host.file("tavrix"); }
    std::string HomeFile(const std::string& relative) const { return Home() + "/" + relative; }

    void Load()
    {
        CopyFile(BinDir() + "/libtavrix.so", LibraryPath());
        m_library = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << ::dlerror();
        m_add = reinterpret_cast<AddEntry>(::dlsym(m_library, "add"));
        m_run = reinterpret_cast<RunEntry>(::dlsym(m_library, "run"));
        m_write = reinterpret_cast<WriteEntry>(::dlsym(m_library, "write"));
        m_sendState = reinterpret_cast<SendStateEntry>(::dlsym(m_library, "sendState"));
        ASSERT_TRUE(m_add && m_run && m_write && m_sendState);
    }
    void Unload()
    {
        if (m_library != nullptr)
            ::dlclose(m_library);
        m_library = nullptr;
    }

    // Loads the library and starts delivery to m_callback.
    void Start()
    {
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(m_add("Harvex", 6, &m_callback), 1);
        ASSERT_EQ(m_run(), 1);
    }

    // Writes the way operators are told to: a temporary file renamed over policy.json.
    void WritePolicy(const std::string& envelope)
    {
        MakeDirectories(Home());
        WriteFile(HomeFile("policy.json.tmp"), envelope);
        ASSERT_EQ(::rename(HomeFile("policy.json.tmp").c_str(), HomeFile("policy.json").c_str()), 0);
    }

    std::size_t LogLinesWith(const std::string& text) const
    {
        std::size_t count = 0;
        for (const std::string& line : ReadLines(HomeFile("channel.log")))
            if (line.find(text) != std::string::npos)
                ++count;
        return count;
    }
    std::string LastLogLine() const
    {
        const auto lines = ReadLines(HomeFile("channel.log"));
        return lines.empty() ? std::string() : lines.back();
    }
    std::size_t RejectedCount() const { return LogLinesWith("policy.json ignored: "); }

    bool WaitForDeliveries(std::size_t count) const
    {
        return WaitFor([&] { return m_callback.Count() >= count; }, kDeliveryTimeout);
    }

    TempDir m_host;
    CRecordingCallback m_callback;
    void* m_library = nullptr;
    AddEntry m_add = nullptr;
    RunEntry m_run = nullptr;
    WriteEntry m_write = nullptr;
    SendStateEntry m_sendState = nullptr;
};

}  // namespace

// --- home -------------------------------------------------------------------------------

TEST_F(TavrixChannelTest, MakesItsHomeBesideTheLibraryOnFirstUse)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    struct stat info = {};
    ASSERT_NE(::stat(Home().c_str(), &info), 0) << "nothing is made before the first call";

    ASSERT_EQ(m_write("first", 5), 1);
    EXPECT_EQ(ReadFile(HomeFile("out/records.log")), "first\n");
}

// --- policies ---------------------------------------------------------------------------

TEST_F(TavrixChannelTest, DeliversThePolicyFoundAtStartOnItsOwnThread)
{
    WritePolicy(R"({"id": 11, "version": 3, "content": "{\"Logs\": []}"})");
    ASSERT_NO_FATAL_FAILURE(Start());

    ASSERT_TRUE(WaitForDeliveries(1));
    const auto received = m_callback.Last();
    EXPECT_EQ(received.id, 11);
    EXPECT_EQ(received.version, 3);
    EXPECT_EQ(received.content, R"({"Logs": []})");
    EXPECT_NE(received.thread, std::this_thread::get_id());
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

    ASSERT_NO_FATAL_FAILURE(Start());
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const std::size_t before = m_callback.Count();
        WritePolicy(row.envelope);
        ASSERT_TRUE(WaitForDeliveries(before + 1));
        const auto received = m_callback.Last();
        EXPECT_EQ(received.id, row.id);
        EXPECT_EQ(received.version, row.version);
        if (row.contentIsObject)
        {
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
    EXPECT_FALSE(WaitFor([&] { return RejectedCount() > 1 || m_callback.Count() > 0; }, kTwoLooks));

    WritePolicy(R"({"id": 1, "version": 2, "content": "good"})");
    ASSERT_TRUE(WaitForDeliveries(1));
    EXPECT_EQ(m_callback.Last().content, "good");
    EXPECT_EQ(RejectedCount(), 1u);

    for (const std::string& line : ReadLines(HomeFile("channel.log")))
        EXPECT_TRUE(IsStamped(line)) << line;
}

TEST_F(TavrixChannelTest, ACallbackThatThrowsDoesNotEndDelivery)
{
    m_callback.onPolicy = [](const PolicyResult& policy) {
        if (policy.version == 1)
            throw std::runtime_error("refused on purpose");
    };
    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return LogLinesWith("failed: refused on purpose") == 1; }, kDeliveryTimeout));

    WritePolicy(R"({"id": 1, "version": 2, "content": "b"})");
    ASSERT_TRUE(WaitForDeliveries(2));
    EXPECT_EQ(m_callback.Last().content, "b");
}

TEST_F(TavrixChannelTest, AFirstCallbackAddedAfterRunStillGetsThePolicyFoundAtStart)
{
    WritePolicy(R"({"id": 4, "version": 4, "content": "early"})");
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(m_run(), 1);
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
        EXPECT_EQ(ReadFile(HomeFile("out/records.log")), expected);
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

    const auto lines = ReadLines(HomeFile("out/records.log"));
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

// --- threads, descriptors and unload ----------------------------------------------------

TEST_F(TavrixChannelTest, ASecondRunStartsNoSecondThread)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_EQ(m_add("Harvex", 6, &m_callback), 1);
    const std::size_t before = ThreadCount();

    ASSERT_EQ(m_run(), 1);
    EXPECT_EQ(ThreadCount(), before + 1);
    ASSERT_EQ(m_run(), 1);
    ASSERT_EQ(m_run(), 1);
    EXPECT_EQ(ThreadCount(), before + 1);
}

TEST_F(TavrixChannelTest, UnloadEndsTheThreadAndClosesEveryFile)
{
    const std::size_t threadsBefore = ThreadCount();
    const std::size_t descriptorsBefore = DescriptorCount();

    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForDeliveries(1));
    ASSERT_EQ(m_write("r", 1), 1);
    ASSERT_EQ(m_sendState(1, 1, 4, "1", 1), 1);
    EXPECT_GT(DescriptorCount(), descriptorsBefore);
    EXPECT_EQ(ThreadCount(), threadsBefore + 1);

    Unload();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }, 5s)) << ThreadCount();
    EXPECT_EQ(DescriptorCount(), descriptorsBefore);
    EXPECT_EQ(::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library stayed loaded";
}

TEST_F(TavrixChannelTest, LoadAndUnloadAgainLeaksNothing)
{
    const std::size_t threadsBefore = ThreadCount();
    const std::size_t descriptorsBefore = DescriptorCount();
    WritePolicy(R"({"id": 1, "version": 1, "content": "a"})");
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        CRecordingCallback callback;
        ASSERT_NO_FATAL_FAILURE(Load());
        ASSERT_EQ(m_add("Harvex", 6, &callback), 1);
        ASSERT_EQ(m_run(), 1);
        // Each fresh load looks again and delivers what is there.
        ASSERT_TRUE(WaitFor([&] { return callback.Count() == 1; }, kDeliveryTimeout));
        ASSERT_EQ(m_write("r", 1), 1);
        Unload();
        ASSERT_TRUE(WaitFor([&] { return ThreadCount() == threadsBefore; }, 5s));
        ASSERT_EQ(DescriptorCount(), descriptorsBefore);
    }
    EXPECT_EQ(ReadLines(HomeFile("out/records.log")).size(), 3u);
}

namespace {

constexpr char kExitRecord[] = "record|that|must|stay|whole";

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
    // A hang at exit ends as a signal, so that it fails the case instead of stalling it.
    ::alarm(30);
    MakeDirectories(host + "/tavrix");
    CopyFile(BinDir() + "/libtavrix.so", host + "/libtavrix.so");
    WriteFile(host + "/tavrix/policy.json", R"({"id": 1, "version": 1, "content": "a"})");
    void* library = ::dlopen((host + "/libtavrix.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        ::_exit(10);
    const auto add = reinterpret_cast<AddEntry>(::dlsym(library, "add"));
    const auto run = reinterpret_cast<RunEntry>(::dlsym(library, "run"));
    // Static: the writer goes on while exit runs, after this frame is gone.
    static WriteEntry s_write = reinterpret_cast<WriteEntry>(::dlsym(library, "write"));
    static std::atomic<int> s_written{0};
    static CRecordingCallback s_callback;
    if (how == ExitKind::FromInsideTheCallback)
        s_callback.onPolicy = [](const PolicyResult&) { std::exit(0); };
    if (add("Harvex", 6, &s_callback) != 1 || run() != 1)
        ::_exit(11);
    if (how == ExitKind::FromInsideTheCallback)
        for (;;)
            ::pause();
    if (!WaitFor([] { return s_callback.Count() == 1; }, kDeliveryTimeout))
        ::_exit(12);
    if (how == ExitKind::WhileAnotherThreadWrites)
    {
        std::thread([] {
            for (;;)
                if (s_write(kExitRecord, sizeof kExitRecord - 1) == 1)
                    ++s_written;
        }).detach();
        if (!WaitFor([] { return s_written.load() > 100; }, 5s))
            ::_exit(13);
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
        if (const char* inherited = std::getenv(kVariable))
        {
            m_strPath = inherited;
            return;
        }
        m_dir.emplace();
        m_strPath = m_dir->path();
        ::setenv(kVariable, m_strPath.c_str(), 1);
    }
    ~CExitTestDirectory()
    {
        if (m_dir)
            ::unsetenv(kVariable);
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
            const auto lines = ReadLines(host + "/tavrix/out/records.log");
            EXPECT_GT(lines.size(), 100u);
            for (const std::string& line : lines)
                ASSERT_EQ(line, kExitRecord);
        }
    }
}
