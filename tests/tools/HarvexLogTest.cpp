#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include "CommonUtil/LogEncode.h"
#include "CommonUtil/LoggerImpl.h"
#include "platform/RegistryKey.h"
#include "support/TestSupport.h"

namespace {

// The lines' text: without LF, nor the CR of a CR LF (the log's line end on Windows).
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Quote(const std::string& path)
{
    return testsupport::ShellQuote(path);
}

// A log written by the real logger with encoding on (no "lenc" in the store), holding one
// plain line from LogW, and the text each line must decode to after its header.
class HarvexLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetRegistryStorePath(m_dir.file("registry.db"));
        LoggerImpl logger;
        logger.Init(m_log.c_str(), 0, 5242880, 10);
        ASSERT_TRUE(logger.IsEncoding());
        logger.Log("CServiceWorker", "Start ok", 20000);
        logger.Log("Harvex.CCallback", "two\nlines", 40000);
        logger.LogW(L"CWide", L"plain", 30000);
        logger.Log("CTag", "", 20000);
        // Closed, not only taken off: the module keeps its appender, and a file still open for
        // writing is one that Windows lets no shell redirection or "type" open.
        for (const log4cplus::SharedAppenderPtr& appender : log4cplus::Logger::getRoot().getAllAppenders())
            appender->close();
        log4cplus::Logger::getRoot().removeAllAppenders();
        SetRegistryStorePath("");

        m_raw = testsupport::ReadFile(m_log);
        ASSERT_EQ(m_raw.find("Start ok"), std::string::npos);
        m_expected.clear();
        const std::vector<std::string> rawLines = SplitLines(m_raw);
        ASSERT_EQ(rawLines.size(), 4u);
        const char* const bodies[] = {
            "CServiceWorker - Start ok",
            "Harvex.CCallback - two\nlines",
            nullptr,
            "CTag - ",
        };
        for (std::size_t i = 0; i < rawLines.size(); ++i)
        {
            const std::size_t name = rawLines[i].find("HCODE:");
            if (bodies[i] == nullptr)
            {
                ASSERT_EQ(name, std::string::npos);
                m_expected += rawLines[i] + "\n";
            }
            else
            {
                ASSERT_NE(name, std::string::npos);
                m_expected += rawLines[i].substr(0, name) + bodies[i] + "\n";
            }
        }
    }

    std::string Tool() const { return Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-log")); }

    testsupport::TempDir m_dir;
    const std::string m_log = m_dir.file("Harvex.log");
    std::string m_raw;
    std::string m_expected;
};

TEST_F(HarvexLogTest, DecodesAFileAndStandardInput)
{
    struct Row
    {
        const char* name;
        std::string command;
    };
    const std::vector<Row> rows = {
        {"file argument", Tool() + " " + Quote(m_log)},
        {"no argument", Tool() + " < " + Quote(m_log)},
        {"dash", std::string(testsupport::kShowFile) + " " + Quote(m_log) + " | " + Tool() + " -"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string output;
        EXPECT_EQ(testsupport::RunCommand(row.command, &output), 0);
        EXPECT_EQ(output, m_expected);
    }
}

TEST_F(HarvexLogTest, ReadsALogInADirectoryNamedInSeveralCharacterSets)
{
    // Latin, Cyrillic and CJK together: no code page but UTF-8 holds them all.
    const std::string directory = m_dir.file("H\xC3\xB4te \xD0\x96\xD1\x83\xD1\x80 \xE6\x97\xA5\xE5\xBF\x97");
    testsupport::MakeDirectories(directory);
    const std::string log = directory + "/Harvex.log";
    testsupport::WriteFile(log, testsupport::ReadFile(m_log));
    std::string output;
    EXPECT_EQ(testsupport::RunCommand(Tool() + " " + Quote(log), &output), 0);
    EXPECT_EQ(output, m_expected);
}

TEST_F(HarvexLogTest, PassesPlainLinesThrough)
{
    const std::string plain = m_dir.file("plain.log");
    const std::string content =
        "05/06/24 12:34:56,123.456 [1] INFO  CServiceWorker - Start\n"
        "05/06/24 12:34:56,123.456 [1] INFO  HCODE:ZZ - XCODE:9E\n"
        "not a log line at all\n";
    testsupport::WriteFile(plain, content);
    std::string output;
    EXPECT_EQ(testsupport::RunCommand(Tool() + " " + Quote(plain), &output), 0);
    EXPECT_EQ(output, content);
}

// A log written on Windows ends its lines with CR LF, whatever system reads it: the CR is part of
// the line end, neither of the decoded text nor of a plain line.
TEST_F(HarvexLogTest, LinesEndedWithCrLfGiveTheirText)
{
    std::string crlf;
    for (const std::string& line : SplitLines(m_raw))
        crlf += line + "\r\n";
    const std::string file = m_dir.file("crlf.log");
    testsupport::WriteFile(file, crlf);
    std::string output;
    EXPECT_EQ(testsupport::RunCommand(Tool() + " " + Quote(file), &output), 0);
    EXPECT_EQ(output, m_expected);
}

TEST_F(HarvexLogTest, UnreadableFileIsNamedAndTheOthersAreStillRead)
{
    const std::string missing = m_dir.file("missing.log");
    const std::string errors = m_dir.file("stderr.txt");
    std::string output;
    const int status = testsupport::RunCommand(
        Tool() + " " + Quote(missing) + " " + Quote(m_log) + " 2>" + Quote(errors), &output);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, m_expected);
    EXPECT_NE(testsupport::ReadFile(errors).find(missing), std::string::npos);
}

TEST(HarvexLogToolTest, HelpAndUnknownOption)
{
    const std::string tool = Quote(testsupport::BinDir() + "/" + testsupport::ProgramFileName("harvex-log"));
    std::string help;
    EXPECT_EQ(testsupport::RunCommand(tool + " --help", &help), 0);
    EXPECT_NE(help.find("Usage: harvex-log"), std::string::npos);

    std::string output;
    EXPECT_EQ(testsupport::RunCommand(tool + " --bogus < " + std::string(testsupport::kNullDevice), &output, true), 2);
    EXPECT_NE(output.find("--bogus"), std::string::npos);
}

}  // namespace
