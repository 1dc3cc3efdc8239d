// The real host collecting from a host directory whose name holds letters of two character sets
// (Latin and Cyrillic: no single-byte code page has both), with the simulated product's own
// program writing and rotating: the records, the diagnostic log encoded as "lenc" in that
// host's store asks, and the read position in the same store.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"
#include "tools/ProductSimulator.h"

using namespace testsupport;

TEST(E2EHostDirectory, NameInTwoCharacterSetsCollectsWhatTheSimulatorProgramWrites)
{
    const TaskSetup task = MakeTask("firewall", "fw", "S", "0");
    CHostUnderTest host(true, "H\xC3\xB4te \xD0\x96\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB");
    // "lenc" 1 in the host's store (the registry, on Windows): the diagnostic log is encoded.
    host.SetBaseKeyDWord("lenc", 1);
    host.Start();
    host.DropPolicy(1, 1, PolicyContent({task}));

    CChildProcess simulator;
    CChildProcess::Options options;
    options.program = BinDir() + "/" + ProgramFileName("harvex-sim");
    options.arguments = {"--dir", host.file("log/fw"), "--prefix", "fw_", "--tag", "S", "--lines", "3100",
                         "--rate", "0", "--rotate-every", "1000"};
    options.errorFile = host.outer().file("sim.err");
    simulator.Start(options);
    ASSERT_EQ(simulator.WaitExit(std::chrono::seconds(60)), 0) << ReadFile(host.outer().file("sim.err"));

    // Every line once: the record is the type and the line's first field, its id.
    std::vector<std::string> expected;
    for (std::uint64_t sequence = 1; sequence <= 3100; ++sequence)
        expected.push_back("firewall|S%2D" + CProductSimulator::LineId("S", sequence).substr(2));
    ASSERT_TRUE(WaitFor([&] { return host.RecordLines().size() >= expected.size(); }, kDeliveryTimeout))
        << host.RecordLines().size() << " records";
    std::vector<std::string> records = host.RecordLines();
    for (std::string& record : records)
    {
        if (!record.empty() && record.back() == '\r')
            record.pop_back();
    }
    EXPECT_EQ(records, expected);

    // The diagnostic log is encoded and decodes to the module's start line.
    const std::string raw = ReadFile(host.file("log/Harvex.log"));
    ASSERT_FALSE(raw.empty()) << "no diagnostic log in the host directory; its log folder holds: "
                              << ::testing::PrintToString(FilesIn(host.file("log"))) << "; beside it: "
                              << ::testing::PrintToString(FilesIn(host.outer().path()));
    EXPECT_EQ(raw.find("Start"), std::string::npos) << "the diagnostic log is not encoded:\n" << raw.substr(0, 400);
    EXPECT_TRUE(host.LogContains("-------------Start-------------")) << raw.substr(0, 400);

    // The read position, at the end of the file being written, lies in this host directory's own
    // store.
    CStoreView store(host);
    EXPECT_TRUE(WaitCursorAtEnd(store, task, host.file("log/fw/current.log"), kDeliveryTimeout));
}
