/*
 * Lists the dynamic symbols the built module defines with nm and compares them as a set with the
 * expected names, so an export added by accident fails the test just as a lost one does.
 */
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace testsupport;

// The ELF export table; the Windows build reads its DLL's with ExportTable.cmake.

TEST(ExportTable, ModuleExportsExactlyItsNames)
{
    std::string output;
    ASSERT_EQ(RunCommand("nm -D --defined-only " + BinDir() + "/libHarvexDLL.so", &output), 0);
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        names.insert(name);

    // C++ names appear mangled; C1 and C2 are the complete-object and base-object variants of one
    // constructor.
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
