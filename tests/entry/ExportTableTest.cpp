/*
 * Calls the plain exports through their header and checks the results.
 */
#include <gtest/gtest.h>

#include "entry/HarvexDLL.h"

TEST(ExportTable, PlainExportsBehave)
{
    EXPECT_EQ(fnHarvexDLL(), 42);
    EXPECT_EQ(nHarvexDLL, 0);
    CHarvexDLL a;
    CHarvexDLL b;
    EXPECT_EQ(&(a = b), &a);
}
