// The real host started with a registry store it cannot use: garbage in registry.db, a link to
// nothing, a store made immutable. It delivers each line once over several passes, keeping its
// positions in memory, and saves them once the store is mended, without a restart.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/AlikeProduct.h"
#include "support/RecordReference.h"
#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/RecordScanner.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"
#include "tools/ProductSimulator.h"

namespace {

using namespace testsupport;

bool Shell(const std::string& command)
{
    return RunCommand(command + " 2>/dev/null") == 0;
}

struct UnusableStore
{
    const char* name;
    // Makes the store at `store` unusable before the host starts; false when this machine cannot.
    std::function<bool(CHostUnderTest& host, const std::string& store)> spoil;
    std::function<void(const std::string& store)> mend;
    const char* warning;  // what the host log says while the store fails
};

void PrintTo(const UnusableStore& store, std::ostream* out)
{
    *out << store.name;
}

const UnusableStore kStores[] = {
    {"Garbage",
     [](CHostUnderTest&, const std::string& store) {
         std::string bytes;
         for (int i = 0; i < 16384; ++i)
             bytes += static_cast<char>((i * 7919 + 13) % 251);
         testsupport::WriteFile(store, bytes);
         return true;
     },
     [](const std::string& store) { Shell("rm -f '" + store + "'"); }, "registry store cannot be read"},
    {"DanglingLink",
     [](CHostUnderTest&, const std::string& store) { return ::symlink("gone/registry.db", store.c_str()) == 0; },
     [](const std::string& store) { Shell("rm -f '" + store + "'"); }, "registry store cannot be written"},
    // Root writes past a read-only mode: an immutable file is what stops it, where supported.
    {"Immutable",
     [](CHostUnderTest& host, const std::string& store) {
         host.SetBaseKeyDWord("lenc", 0);
         return Shell("chattr +i '" + store + "'");
     },
     [](const std::string& store) { Shell("chattr -i '" + store + "'"); }, "registry store cannot be written"},
};

class HostStoreFaultTest : public ::testing::TestWithParam<UnusableStore>
{
protected:
    void TearDown() override { Shell("chattr -i '" + m_host.file("registry.db") + "'"); }

    CHostUnderTest m_host;
};

}  // namespace

TEST_P(HostStoreFaultTest, DeliversEachLineOnceThenSavesOnceTheStoreIsMended)
{
    const UnusableStore& fault = GetParam();
    const std::string storePath = m_host.file("registry.db");
    if (!fault.spoil(m_host, storePath))
        GTEST_SKIP() << fault.name << " cannot be set up on this machine";

    TaskSetup setup = MakeTask("sto", "S");
    setup.index = "0;1;13";
    CAlikeProduct product(m_host.file("log/sto"), "sto_", setup.tag, LineShape::CommonTail);
    product.Append(160);
    CRecordScanner scanner(m_host.file("tavrix/out/records.log"), {{setup.reportType, setup.tag}},
                           [&](const std::string& type, std::uint64_t sequence, const std::string& record) {
                               return record == testsupport::ExpectedRecord(type, product.LineOf(sequence), setup.index);
                           });
    // Not StartCollecting: its plain-log setting would need the store.
    m_host.Start();
    m_host.DropPolicy(1, 1, PolicyContent({setup}));

    const auto allDelivered = [&] {
        scanner.Poll();
        return scanner.Distinct(setup.reportType) >= product.Written();
    };
    // Several passes while the store fails: each new batch arriving shows a pass, and a pass
    // that read again from a forgotten position would repeat the earlier ones.
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(WaitFor(allDelivered, kDeliveryTimeout))
            << scanner.Distinct(setup.reportType) << " of " << product.Written() << " lines delivered";
        if (round == 2)
            product.Rotate();
        product.Append(40);
    }
    ASSERT_TRUE(WaitFor(allDelivered, kDeliveryTimeout));
    EXPECT_TRUE(m_host.LogContains(fault.warning)) << "the host log does not say the store fails";
    const ExactlyOnceFigures whileFailing =
        JudgeExactlyOnce(scanner, setup.reportType, product.Written(), m_host.file("tavrix/out/records.log"));
    PrintFigures(std::string(fault.name) + ".store_failing", whileFailing);
    EXPECT_TRUE(whileFailing.Clean()) << whileFailing.Text();

    fault.mend(storePath);
    {
        CStoreView store(m_host);
        EXPECT_TRUE(WaitCursorAtEnd(store, setup, product.CurrentPath()))
            << "the positions were not saved once the store was mended";
    }
    EXPECT_TRUE(WaitFor([&] { return m_host.LogContains("registry store works again"); }, std::chrono::seconds(10)));
    product.Append(10);
    ASSERT_TRUE(WaitFor(allDelivered, kDeliveryTimeout));
    {
        CStoreView store(m_host);
        EXPECT_TRUE(WaitCursorAtEnd(store, setup, product.CurrentPath()));
    }
    const ExactlyOnceFigures figures =
        JudgeExactlyOnce(scanner, setup.reportType, product.Written(), m_host.file("tavrix/out/records.log"));
    PrintFigures(std::string(fault.name) + ".after_mend", figures);
    EXPECT_TRUE(figures.Clean()) << figures.Text();
    EXPECT_EQ(m_host.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, HostStoreFaultTest, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<UnusableStore>& info) { return std::string(info.param.name); });
