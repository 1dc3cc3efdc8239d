/*
 * Drives LoggerImpl against real files and a registry store in a temporary directory, then
 * compares the lines read back without their varying date, time and thread. A test stores "lenc"
 * before it calls Init, because Init is what reads it, and logs afterwards. The log4cplus root
 * logger is shared by the whole process, so appenders are detached after each test, and between
 * loggers where one test makes several; otherwise later lines would also land in earlier files.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <Poco/File.h>
#include <log4cplus/logger.h>

#include "CommonUtil/LogEncode.h"
#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/RegistryBaseKey.h"
#include "platform/RegistryKey.h"
#include "platform/CodePage.h"
#include "support/TestSupport.h"

namespace {

// 5 MiB, far more than the tests using it write, so no file rolls in them.
const long kMaxFileSize = 5242880;
const int kMaxBackupIndex = 10;

// Date, time with fractional milliseconds and thread of a log line; the rest is returned.
const std::regex LINE_HEADER(R"(^\d{2}/\d{2}/\d{2} \d{2}:\d{2}:\d{2},\d{3}\.\d{3} \[[^\] ]+\] (.*)$)");

void SetLencInt(int value)
{
    RegistryKey(kRegistryBaseKey, false).setInt("lenc", value);
}

// Composes the expected encoded body from the shared prefixes and the encoder. Because it uses
// EncodeLogText itself, it shows that the logger encodes, not that the hex is right; other tests
// use literal hex for that.
std::string Encoded(const std::string& tag, const std::string& message)
{
    return std::string(kLogNamePrefix) + EncodeLogText(tag) + " - " + std::string(kLogMessagePrefix) +
           EncodeLogText(message);
}

class LoggerImplTest : public ::testing::Test
{
protected:
    void SetUp() override { SetRegistryStorePath(m_dir.file("registry.db")); }

    // Runs before m_dir is destroyed, so the appenders let go of their log files while the
    // directory still exists.
    void TearDown() override
    {
        log4cplus::Logger::getRoot().removeAllAppenders();
        SetRegistryStorePath("");
    }

    // Each line of the file without its date, time and thread, which must have the layout's form.
    static std::vector<std::string> LineBodies(const std::string& path)
    {
        // A line that does not fit the header is reported and left out, so the test goes on and
        // the list comes back shorter. "05/06/24 12:34:56,123.456 [7] INFO  CTag - x" yields "INFO
        // CTag - x".
        std::vector<std::string> bodies;
        for (const std::string& line : testsupport::ReadTextLines(path))
        {
            std::smatch match;
            if (std::regex_match(line, match, LINE_HEADER))
                bodies.push_back(match[1]);
            else
                ADD_FAILURE() << "line without the layout's header: " << line;
        }
        return bodies;
    }

    testsupport::TempDir m_dir;
};

TEST_F(LoggerImplTest, WritesTheLineLayout)
{
    SetLencInt(0);
    LoggerImpl logger;
    const std::string file = m_dir.file("Harvex.log");
    logger.Init(file.c_str(), 0, kMaxFileSize, kMaxBackupIndex);

    struct Row
    {
        const char* name;
        const char* tag;
        int level;
        std::string expected;
    };
    // The dotted tag has three parts and loses the first. WARN and INFO are padded to the width of
    // ERROR.
    const std::vector<Row> rows = {
        {"information", "CServiceWorker", 20000, "INFO  CServiceWorker - message"},
        {"warning", "CServiceWorker", 30000, "WARN  CServiceWorker - message"},
        {"error", "CServiceWorker", 40000, "ERROR CServiceWorker - message"},
        {"dotted tag shows its last two parts", "Harvex.CCallback.OnPolicyResult", 20000,
         "INFO  CCallback.OnPolicyResult - message"},
    };
    for (const Row& row : rows)
        logger.Log(row.tag, "message", row.level);

    // Read while the appender is still attached, so each line must have reached the file by the
    // time Log returns.
    const std::vector<std::string> bodies = LineBodies(file);
    // Fatal on a mismatch, because the loop below indexes bodies by row number.
    ASSERT_EQ(bodies.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(bodies[i], rows[i].expected);
    }
}

TEST_F(LoggerImplTest, EncodesUnlessLencIsZero)
{
    struct Row
    {
        const char* name;
        std::function<void(const std::string& store)> prepare;
        bool encoded;
    };
    // Only the number 0 turns encoding off. The string "0", a missing value and a store that
    // cannot be read all leave it on, so a broken setting never yields plain text.
    const std::vector<Row> rows = {
        {"lenc 0", [](const std::string&) { SetLencInt(0); }, false},
        {"lenc 1", [](const std::string&) { SetLencInt(1); }, true},
        {"lenc another number", [](const std::string&) { SetLencInt(-7); }, true},
        {"lenc a string", [](const std::string&) { RegistryKey(kRegistryBaseKey, false).setString("lenc", "0"); },
         true},
        {"lenc absent from an existing key",
         [](const std::string&) { RegistryKey(kRegistryBaseKey, false).setInt("other", 0); }, true},
        {"empty store", [](const std::string&) {}, true},
        {"store not a database",
         [](const std::string& store) { testsupport::WriteFile(store, std::string(4096, 'x')); }, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // A store and log file per row keep one row's setting and lines out of the next.
        const std::string store = m_dir.file("registry-" + std::to_string(i) + ".db");
        const std::string file = m_dir.file("Harvex-" + std::to_string(i) + ".log");
        SetRegistryStorePath(store);
        row.prepare(store);

        LoggerImpl logger;
        logger.Init(file.c_str(), 0, kMaxFileSize, kMaxBackupIndex);
        logger.Log("CServiceWorker", "abc", 20000);
        // Without this the root logger would keep this row's appender, and the next row's line
        // would be written to this file as well.
        log4cplus::Logger::getRoot().removeAllAppenders();

        EXPECT_EQ(logger.IsEncoding(), row.encoded);
        const std::vector<std::string> bodies = LineBodies(file);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0], row.encoded ? "INFO  HCODE:" + EncodeLogText("CServiceWorker") + " - XCODE:9E9D9C"
                                         : std::string("INFO  CServiceWorker - abc"));
    }
}

TEST_F(LoggerImplTest, SecondInitChangesNothing)
{
    LoggerImpl logger;
    SetLencInt(0);  // read by Init, not at construction
    const std::string file = m_dir.file("Harvex.log");
    logger.Init(file.c_str(), 0, kMaxFileSize, kMaxBackupIndex);

    SetLencInt(1);
    const std::string secondDir = m_dir.file("second");
    // Every argument differs from the first Init. Had the level 40000 been taken over, the message
    // at 20000 below would be dropped, so its presence in the first file shows that the old level
    // still holds.
    logger.Init((secondDir + "/Harvex.log").c_str(), 40000, 204800, 1);
    logger.Log("CServiceWorker", "after the second Init", 20000);

    EXPECT_FALSE(logger.IsEncoding());
    // A repeated Init must return before it creates the directory of the new path.
    EXPECT_FALSE(Poco::File(secondDir).exists());
    EXPECT_EQ(log4cplus::Logger::getRoot().getAllAppenders().size(), 1u);
    EXPECT_EQ(LineBodies(file), std::vector<std::string>{"INFO  CServiceWorker - after the second Init"});
}

TEST_F(LoggerImplTest, RootLevelFiltersBothOperations)
{
    SetLencInt(0);
    LoggerImpl logger;
    const std::string file = m_dir.file("Harvex.log");
    // The threshold is inclusive: at 30000 the warning is written and 20000 is dropped, for narrow
    // and wide calls alike.
    logger.Init(file.c_str(), 30000, kMaxFileSize, kMaxBackupIndex);

    logger.Log("CTag", "information", 20000);
    logger.Log("CTag", "warning", 30000);
    logger.Log("CTag", "error", 40000);
    logger.LogW(L"CTag", L"wide information", 20000);
    logger.LogW(L"CTag", L"wide error", 40000);

    EXPECT_EQ(LineBodies(file), (std::vector<std::string>{
                                    "WARN  CTag - warning",
                                    "ERROR CTag - error",
                                    "ERROR CTag - wide error",
                                }));
}

TEST_F(LoggerImplTest, LogWNeverEncodes)
{
    SetLencInt(1);
    LoggerImpl logger;
    const std::string file = m_dir.file("Harvex.log");
    logger.Init(file.c_str(), 0, kMaxFileSize, kMaxBackupIndex);

    const std::wstring wide = L"caf\u00e9 \u4e2d";
    logger.LogW(L"CWide", wide.c_str(), 20000);
    // The narrow line shows that encoding is really on, so the plain wide line before it is not
    // just the effect of a disabled setting.
    logger.Log("CWide", "abc", 20000);

    // Wide text is written in the system's code page (UTF-8 on POSIX; where the code page lacks a
    // letter, its default character).
    EXPECT_EQ(LineBodies(file), (std::vector<std::string>{
                                    "INFO  CWide - " + WideToMultiByte(wide.data(), wide.size(), 0),
                                    "INFO  " + Encoded("CWide", "abc"),
                                }));
}

TEST_F(LoggerImplTest, EmptyMessageAndEmptyArguments)
{
    struct Row
    {
        const char* name;
        int lenc;
        std::vector<std::string> expected;
    };
    // An empty or null message still writes a line. Encoded, a null tag leaves a bare "HCODE:"
    // prefix; in plain form it selects the root logger, whose name appears as "root". LogW does
    // the latter in both rows because it does not encode.
    const std::vector<Row> rows = {
        {"encoded", 1, {"INFO  HCODE:BCAB9E98 - XCODE:", "INFO  HCODE: - XCODE:", "INFO  root - "}},
        {"plain", 0, {"INFO  CTag - ", "INFO  root - ", "INFO  root - "}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        SetLencInt(row.lenc);
        const std::string file = m_dir.file("Harvex-" + std::to_string(i) + ".log");
        LoggerImpl logger;
        logger.Init(file.c_str(), 0, kMaxFileSize, kMaxBackupIndex);
        logger.Log("CTag", "", 20000);
        logger.Log(nullptr, nullptr, 20000);
        logger.LogW(nullptr, nullptr, 20000);
        log4cplus::Logger::getRoot().removeAllAppenders();
        EXPECT_EQ(LineBodies(file), row.expected);
    }
}

TEST_F(LoggerImplTest, EncodesBytesBeforeAnyConversion)
{
    // Bytes that are not text in the system code page still reach the file, encoded.
    SetLencInt(1);
    LoggerImpl logger;
    const std::string file = m_dir.file("Harvex.log");
    logger.Init(file.c_str(), 0, kMaxFileSize, kMaxBackupIndex);
    logger.Log("CTag", "\xFF\xFE", 20000);
    // FF becomes 00 and FE becomes 01. Converting the text before encoding could replace these
    // bytes and change the hex.
    EXPECT_EQ(LineBodies(file), std::vector<std::string>{"INFO  HCODE:BCAB9E98 - XCODE:0001"});
}

TEST_F(LoggerImplTest, ModulePathWithBackslashesAndMissingDirectories)
{
    SetLencInt(0);
    LoggerImpl logger;
    // Mixes the temporary directory's own separators with backslashes. The file must turn up under
    // log/nested, so backslashes have to act as separators on POSIX too, and both missing folders
    // have to be made.
    logger.Init((m_dir.path() + "\\log\\nested\\Harvex.log").c_str(), 0, kMaxFileSize, kMaxBackupIndex);
    logger.Log("CTag", "here", 20000);
    EXPECT_EQ(LineBodies(m_dir.file("log/nested/Harvex.log")), std::vector<std::string>{"INFO  CTag - here"});
}

TEST_F(LoggerImplTest, RollsAtTheSizeLimitKeepingTheBackupCount)
{
    // 204800 is the smallest limit the library accepts.
    SetLencInt(0);
    LoggerImpl logger;
    const std::string file = m_dir.file("Harvex.log");
    const long limit = 204800;
    logger.Init(file.c_str(), 0, limit, 2);
    const std::string message(1000, 'm');
    // 800 lines of over 1000 bytes exceed 800000 bytes, nearly four times the limit. That forces
    // at least three rolls, one more than the two backups kept, so the oldest has to be discarded.
    for (int i = 0; i < 800; ++i)
        logger.Log("CTag", message.c_str(), 20000);

    EXPECT_TRUE(Poco::File(file + ".1").exists());
    EXPECT_TRUE(Poco::File(file + ".2").exists());
    EXPECT_FALSE(Poco::File(file + ".3").exists());
    // A file rolls only once a line has taken it to the limit, so it may overshoot by that line.
    // Twice the message size leaves room for the line and its header, and for the same reason a
    // backup is never smaller than the limit.
    EXPECT_LE(Poco::File(file).getSize(), static_cast<Poco::File::FileSize>(limit + 2 * message.size()));
    EXPECT_GE(Poco::File(file + ".1").getSize(), static_cast<Poco::File::FileSize>(limit));
}

}  // namespace
