#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "platform/DynamicLibrary.h"
#include "entry/ChannelStateReporter.h"
#include "entry/TavrixAdapter.h"
#include "policy/Callback.h"
#include "policy/CollectorRegistry.h"
#include "policy/PolicyCheck.h"
#include "policy/PolicyStore.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

// Policies applied in-process, reported through the real reference channel loaded from a
// temporary host directory.
class CallbackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CopyFileTo(BinDir() + "/" + LibraryFileName("tavrix"), m_host.file(LibraryFileName("tavrix")));
        ASSERT_TRUE(CTavrixAdapter::ServiceAdapter().Load());
    }
    void TearDown() override { StopCollectorsForExit(5000); }

    void Deliver(int id, int version, const std::string& content)
    {
        PolicyResult policy;
        policy.id = id;
        policy.version = version;
        policy.content = content;
        m_callback.OnPolicyResult(&policy);
    }
    std::vector<std::string> States() const
    {
        std::vector<std::string> codes;
        for (const std::string& line : ReadLines(m_host.file("tavrix/out/state.log")))
        {
            // id,version,code,time
            const auto last = line.rfind(',');
            codes.push_back(line.substr(0, last));
        }
        return codes;
    }
    std::vector<std::string> Registered() const
    {
        std::vector<std::string> names;
        for (const auto& entry : CCollectorRegistry::GetInstance()->Collectors())
            names.push_back(entry.first);
        return names;
    }
    std::string Task(const std::string& type, bool enable = true) const
    {
        return R"({"ReportDataTyPe": ")" + type + R"(", "Enable": ")" + (enable ? "1" : "0") +
               R"(", "FileName": "fw", "FilePath": "\\data\\)" + type +
               R"(\\", "LogName": "current.log", "Mobilesize": "1", "RegistryLocation": "\\)" + type +
               R"(", "SpliteStringRule": ",", "Index": "", "Matchrule": "fw_*.log"})";
    }
    std::string Policy(const std::vector<std::string>& tasks) const
    {
        std::string text = R"({"Logs": [)";
        for (std::size_t i = 0; i < tasks.size(); ++i)
            text += (i ? ", " : "") + tasks[i];
        return text + "]}";
    }

    ScopedHostDirectory m_host;
    CapturedLog m_log;
    CChannelStateReporter m_reporter;
    CCallback m_callback{m_reporter};
};

}  // namespace

TEST_F(CallbackTest, RepeatedVersionChangesNothing)
{
    Deliver(1, 5, Policy({Task("a")}));
    const auto linesAfterFirst = m_log.Lines().size();
    Deliver(1, 5, Policy({Task("b")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a"}));
    EXPECT_EQ(States(), std::vector<std::string>({"1,5,4"}));
    EXPECT_EQ(m_log.Lines().size(), linesAfterFirst);
}

// Every 32-bit version is a real version: "nothing applied yet" is not one of them.
TEST_F(CallbackTest, VersionMinusOneIsAVersionLikeAnyOtherAndLowerVersionsApply)
{
    Deliver(1, -1, Policy({Task("a")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a"}));
    EXPECT_EQ(CPolicyStore::GetInstance()->GetVersion(), std::optional<std::int32_t>(-1));
    Deliver(1, -1, Policy({Task("x")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a"})) << "the same version again is ignored";

    Deliver(1, 1, Policy({Task("a")}));
    Deliver(1, -1, Policy({Task("b")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"b"}));
    const auto stopsBefore = m_log.Count("thread stop result :");
    Deliver(1, 3, Policy({Task("c")}));
    EXPECT_EQ(m_log.Count("thread stop result :"), stopsBefore + 1) << "the collector of version -1 is taken down";
    EXPECT_EQ(Registered(), std::vector<std::string>({"c"}));
    Deliver(1, 2, Policy({Task("d")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"d"}));
    EXPECT_EQ(CPolicyStore::GetInstance()->GetVersion(), std::optional<std::int32_t>(2));
    EXPECT_EQ(States(), std::vector<std::string>({"1,-1,4", "1,1,4", "1,-1,4", "1,3,4", "1,2,4"}));
}

// The rules that compare tasks see every task of the policy, in array order.
TEST_F(CallbackTest, RefusesTasksThatShareAFolderOrAKeyWithAnEarlierOne)
{
    const std::string nested = R"({"ReportDataTyPe": "nested", "Enable": "1", "FileName": "fw",)"
                               R"( "FilePath": "/DATA/a/sub/", "LogName": "current.log", "Mobilesize": "1",)"
                               R"( "RegistryLocation": "\\nested"})";
    const std::string sameKey = R"({"ReportDataTyPe": "samekey", "Enable": "1", "FileName": "fw",)"
                                R"( "FilePath": "/data/k/", "LogName": "current.log", "Mobilesize": "1",)"
                                R"( "RegistryLocation": "\\A\\"})";
    const std::string channelHome = R"({"ReportDataTyPe": "home", "Enable": "1", "FileName": "fw",)"
                                    R"( "FilePath": "/tavrix/out/", "LogName": "current.log", "Mobilesize": "1",)"
                                    R"( "RegistryLocation": "\\home"})";
    Deliver(4, 1, Policy({Task("a"), nested, sameKey, channelHome, Task("b")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a", "b"}));
    EXPECT_EQ(States(), std::vector<std::string>({"4,1,5", "4,1,5", "4,1,5", "4,1,4"}));
    EXPECT_EQ(m_log.Count("task refused, ReportDataTyPe: nested, reason: FilePath is, holds or lies in the data "
                          "directory of the task \"a\""),
              1u);
    EXPECT_EQ(m_log.Count("task refused, ReportDataTyPe: samekey, reason: RegistryLocation names the same key as "
                          "the task \"a\""),
              1u);
    EXPECT_EQ(m_log.Count("task refused, ReportDataTyPe: home, reason: FilePath must not be or lie inside \"tavrix\""),
              1u);
}

// Disabled tasks keep the test light: their threads end at once.
TEST_F(CallbackTest, ElementsBeyondTheCapAreRefusedAndTheOthersRun)
{
    std::vector<std::string> tasks;
    for (unsigned i = 0; i < kMaxTasksPerPolicy + 3; ++i)
        tasks.push_back(Task("t" + std::to_string(i), false));
    tasks.push_back("\"unreadable, and beyond the cap\"");
    Deliver(2, 7, Policy(tasks));
    const auto registered = Registered();
    EXPECT_EQ(registered.size(), kMaxTasksPerPolicy);
    EXPECT_TRUE(CCollectorRegistry::GetInstance()->HasCollector("t" + std::to_string(kMaxTasksPerPolicy - 1)));
    EXPECT_FALSE(CCollectorRegistry::GetInstance()->HasCollector("t" + std::to_string(kMaxTasksPerPolicy)));
    EXPECT_EQ(States(), std::vector<std::string>({"2,7,5", "2,7,5", "2,7,5", "2,7,5", "2,7,4"}));
    EXPECT_EQ(m_log.Count("4 tasks refused: the policy holds more than 1000 tasks"), 1u);
    EXPECT_EQ(m_log.Count("JsonStringToMap error."), 0u);
}

TEST_F(CallbackTest, UnreadableMiddleTaskReportsFiveThenFour)
{
    Deliver(3, 1, Policy({Task("a"), "\"not a task\"", Task("c")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a", "c"}));
    EXPECT_EQ(States(), std::vector<std::string>({"3,1,5", "3,1,4"}));
    const auto errors = m_log.Find("JsonStringToMap error. content:", "CCallback::OnPolicyResult");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, 40000);
    EXPECT_NE(errors[0].message.find(Task("c")), std::string::npos) << "the whole policy text is logged";
    EXPECT_EQ(m_log.Count("receive policy, id: 3, version: 1"), 1u);
}

TEST_F(CallbackTest, EachPolicyTakesDownExactlyThePreviousCollectors)
{
    Deliver(1, 1, Policy({Task("a")}));
    Deliver(1, 2, Policy({Task("b"), Task("c")}));
    EXPECT_EQ(m_log.Count("thread stop result :"), 1u);
    Deliver(1, 3, Policy({Task("d")}));
    EXPECT_EQ(m_log.Count("thread stop result :"), 3u);
    EXPECT_EQ(Registered(), std::vector<std::string>({"d"}));
    EXPECT_EQ(m_log.Count("m_strLogName :current.log"), 4u);
}

TEST_F(CallbackTest, DisabledTasksRunAndEndAtOnce)
{
    Deliver(1, 1, Policy({Task("a", false), Task("b", false)}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a", "b"}));
    ASSERT_TRUE(WaitFor([&] { return m_log.Count("Enable is false, don't do job this time.") == 2; },
                        std::chrono::seconds(10)));
    Deliver(1, 2, "");
    EXPECT_EQ(m_log.Count("thread stop result :1"), 2u);
    EXPECT_TRUE(Registered().empty());
}

TEST_F(CallbackTest, UnparsablePolicyStopsEverythingAndCountsAsApplied)
{
    Deliver(1, 1, Policy({Task("a")}));
    Deliver(1, 2, "{ not json");
    EXPECT_TRUE(Registered().empty());
    EXPECT_EQ(CPolicyStore::GetInstance()->GetVersion(), 2);
    Deliver(1, 2, "{ not json");
    EXPECT_EQ(States(), std::vector<std::string>({"1,1,4", "1,2,4"}));
}

TEST_F(CallbackTest, FailuresInsideTheCallbackStayInside)
{
    // A top level that is neither an object nor null makes the JSON library raise.
    Deliver(1, 1, Policy({Task("a")}));
    Deliver(1, 2, "[1, 2]");
    EXPECT_TRUE(Registered().empty());
    EXPECT_EQ(CPolicyStore::GetInstance()->GetVersion(), 2);
    EXPECT_EQ(States(), std::vector<std::string>({"1,1,4", "1,2,4"}));
    EXPECT_EQ(m_log.Find("policy not fully applied", "CCallback::OnPolicyResult").size(), 1u);
}

TEST_F(CallbackTest, RefusedTasksGetNoCollector)
{
    const std::string escaping = R"({"ReportDataTyPe": "x", "Enable": "1", "FileName": "fw", "FilePath": "\\..\\etc\\",
        "LogName": "current.log", "Mobilesize": "1", "SpliteStringRule": ",", "Matchrule": "*.log"})";
    Deliver(1, 1, Policy({Task("a"), escaping, Task("a"), Task("b")}));
    EXPECT_EQ(Registered(), std::vector<std::string>({"a", "b"}));
    EXPECT_EQ(States(), std::vector<std::string>({"1,1,5", "1,1,5", "1,1,4"}));
    const auto refused = m_log.Find("task refused, ReportDataTyPe: ", "CCallback::OnPolicyResult");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_NE(refused[0].message.find("x"), std::string::npos);
    EXPECT_NE(refused[1].message.find("repeats"), std::string::npos);
    EXPECT_EQ(m_log.Count("JsonStringToMap error"), 0u) << "a refused task is told apart from an unreadable one";
}

TEST_F(CallbackTest, PoliciesAfterTheExitStopAreRefused)
{
    Deliver(1, 1, Policy({Task("a")}));
    StopCollectorsForExit(5000);
    EXPECT_TRUE(Registered().empty());
    Deliver(1, 2, Policy({Task("b")}));
    EXPECT_TRUE(Registered().empty());
    EXPECT_EQ(States(), std::vector<std::string>({"1,1,4"}));
}
