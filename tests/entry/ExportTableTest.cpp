#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "entry/HarvexDLL.h"
#include "support/TestSupport.h"

using namespace testsupport;

TEST(ExportTable, ModuleExportsExactlyItsNames)
{
    std::string output;
    ASSERT_EQ(RunCommand("nm -D --defined-only " + BinDir() + "/libHarvexDLL.so", &output), 0);
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        names.insert(name);

    const std::set<std::string> expected = {
        "RunService",
        "StopService",
        "GetLoggerSingleton",
        "_ZN10CHarvexDLLC1Ev",       // CHarvexDLL::CHarvexDLL()
        "_ZN10CHarvexDLLC2Ev",
        "_ZN10CHarvexDLLaSERKS_",    // CHarvexDLL::operator=(const CHarvexDLL&)
        "_Z11fnHarvexDLLv",          // fnHarvexDLL()
        "nHarvexDLL",
    };
    EXPECT_EQ(names, expected);
}

TEST(ExportTable, PlainExportsBehave)
{
    EXPECT_EQ(fnHarvexDLL(), 42);
    EXPECT_EQ(nHarvexDLL, 0);
    CHarvexDLL a;
    CHarvexDLL b;
    EXPECT_EQ(&(a = b), &a);
}
