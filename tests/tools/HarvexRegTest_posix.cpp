/*
 * Tests the harvex-reg command-line tool against real store files, in both directions: what the
 * tool writes is read back through RegistryKey, and what RegistryKey writes is queried with the
 * tool. The fixture points this process and the tool at the same registry.db in a temporary
 * directory, so both work on one store. Further tests cover damaged stores, the default store
 * location and a store without write permission. Failures are expected to leave the stored data as
 * it was.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/RegistryKey.h"
#include "support/TestSupport.h"

namespace {

const std::string kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi";

// Wraps the text in single quotes, where the shell leaves backslashes, tabs and spaces alone. A
// single quote inside closes the quoting, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Quotes each argument separately, so registry paths with backslashes and data such as "a<tab>b c"
// each arrive as one argument.
std::string Command(const std::string& tool, const std::vector<std::string>& args)
{
    std::string command = Quote(tool);
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    return command;
}

// Runs the built tool on the fixture's store; stdout only, or stdout and stderr together.
class HarvexRegTest : public ::testing::Test
{
protected:
    // RegistryKey objects in this process now use the file that Run passes with --store.
    void SetUp() override { SetRegistryStorePath(m_store); }
    // Runs before the members are destroyed, so the path is given up while the temporary directory
    // object still exists.
    void TearDown() override { SetRegistryStorePath(""); }

    // Takes the arguments by value because the --store option is put in front of them; the
    // caller's list stays unchanged and can be used again.
    int Run(std::vector<std::string> args, std::string* output, bool withStderr = false) const
    {
        args.insert(args.begin(), {"--store", m_store});
        return testsupport::RunCommand(Command(m_tool, args), output, withStderr);
    }

    const std::string m_tool = testsupport::BinDir() + "/harvex-reg";
    testsupport::TempDir m_dir;
    // Has to be declared after m_dir, because its initialiser calls m_dir and members are
    // initialised in order of declaration.
    const std::string m_store = m_dir.file("registry.db");
};

// The rows run in order on one store, each on what the rows before it left.
TEST_F(HarvexRegTest, CommandsOnARealStore)
{
    const std::string fw = kBase + "\\fw";
    struct Row
    {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::string output;  // all of stdout when the command succeeds; part of stderr when it fails
    };
    // Exit status 1 means the key, value or store did not allow it, 2 that the command line was
    // wrong. Numbers from -2147483648 to 4294967295 are accepted and printed unsigned: -5 comes
    // back as 4294967296 - 5 = 4294967291. Listings are sorted without regard to letter case,
    // which puts Note between filename and pos, and leave out values of subkeys.
    // HKEY_LOCAL_MACHINE\SOFTWARE exists through the keys below it, so it gives empty output and
    // not "no key".
    const std::vector<Row> rows = {
        {"query before any store", {"query", kBase}, 1, "no key " + kBase},
        {"set a string", {"set", fw, "filename", "string", "current.log"}, 0, ""},
        {"set a dword", {"set", fw, "pos", "dword", "4294967295"}, 0, ""},
        {"set a hexadecimal dword, other key case", {"set", "hkey_local_machine\\software\\VOZUVORURAZI", "lenc",
                                                     "DWORD", "0x0"}, 0, ""},
        {"set a negative dword", {"set", fw, "readtime", "dword", "-5"}, 0, ""},
        {"set a string with a tab", {"set", fw, "Note", "string", "a\tb c"}, 0, ""},
        {"query a key", {"query", fw}, 0,
         "filename\tstring\tcurrent.log\nNote\tstring\ta\tb c\npos\tdword\t4294967295\nreadtime\tdword\t4294967291\n"},
        {"query a value, other case", {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\VOZUVORURAZI\\FW", "POS"}, 0,
         "4294967295\n"},
        {"query a string value", {"query", fw, "filename"}, 0, "current.log\n"},
        {"query the base key", {"query", kBase}, 0, "lenc\tdword\t0\n"},
        {"query a key above, no values", {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE"}, 0, ""},
        {"replace with another type", {"set", fw, "pos", "string", "12"}, 0, ""},
        {"query the replaced value", {"query", fw, "pos"}, 0, "12\n"},
        {"delete a value", {"delete", fw, "NOTE"}, 0, ""},
        {"delete it again", {"delete", fw, "note"}, 1, "no value \"note\""},
        {"query a deleted value", {"query", fw, "note"}, 1, "no value \"note\""},
        {"query a missing key", {"query", fw + "\\x"}, 1, "no key " + fw + "\\x"},
        {"bad key", {"query", "HKLM\\SOFTWARE"}, 1, "\"HKLM\\SOFTWARE\""},
        {"bad key on set", {"set", "SOFTWARE\\x", "v", "dword", "1"}, 1, "\"SOFTWARE\\x\""},
        {"bad type", {"set", fw, "pos", "qword", "1"}, 2, "unknown type \"qword\""},
        {"number too big", {"set", fw, "pos", "dword", "4294967296"}, 2, "\"4294967296\" is not a 32-bit number"},
        {"number too small", {"set", fw, "pos", "dword", "-2147483649"}, 2, "is not a 32-bit number"},
        {"not a number", {"set", fw, "pos", "dword", "12a"}, 2, "\"12a\" is not a 32-bit number"},
        {"hex too big", {"set", fw, "pos", "dword", "0x100000000"}, 2, "is not a 32-bit number"},
        {"set without data", {"set", fw, "pos", "dword"}, 2, "set takes"},
        {"unknown command", {"list", fw}, 2, "unknown command 'list'"},
        {"command without key", {"query"}, 2, "needs a key"},
        {"nothing changed by the failures", {"query", fw}, 0,
         "filename\tstring\tcurrent.log\npos\tstring\t12\nreadtime\tdword\t4294967291\n"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string output;
        // Decides both which streams are captured and how strictly the text is compared.
        const bool failing = row.exitCode != 0;
        EXPECT_EQ(Run(row.args, &output, failing), row.exitCode) << output;
        if (failing)
        {
            EXPECT_NE(output.find("harvex-reg: "), std::string::npos) << output;
            EXPECT_NE(output.find(row.output), std::string::npos) << output;
        }
        else
        {
            // An exact comparison, so a successful set or delete has to print nothing.
            EXPECT_EQ(output, row.output);
        }
    }

    // The module's key objects see what the tool wrote.
    RegistryKey cursor(fw, true);
    EXPECT_EQ(cursor.getString("filename"), "current.log");
    // The same 32 bits that the tool prints as 4294967291 read as -5 when taken as signed.
    EXPECT_EQ(cursor.getInt("readtime"), -5);
    EXPECT_EQ(RegistryKey(kBase, true).getInt("lenc"), 0);
}

TEST_F(HarvexRegTest, ReadsWhatTheModuleWrote)
{
    // These tests pass false where they write and true where they just read. The key object is
    // still alive when the tool runs, so the other process has to see the values while this one is
    // using the store.
    RegistryKey key(kBase + "\\fw", false);
    key.setString("filename", "a.log");
    key.setInt("pos", 77);
    std::string output;
    EXPECT_EQ(Run({"query", kBase + "\\fw"}, &output), 0);
    EXPECT_EQ(output, "filename\tstring\ta.log\npos\tdword\t77\n");
}

TEST_F(HarvexRegTest, BrokenStoresAreReportedNotCrashedOn)
{
    // 4096 equal bytes: a file that exists and has content but no database header.
    testsupport::WriteFile(m_store, std::string(4096, '\x17'));
    const struct
    {
        const char* name;
        std::vector<std::string> args;
    } rows[] = {
        {"query", {"query", kBase}},
        {"query a value", {"query", kBase, "lenc"}},
        {"set", {"set", kBase, "lenc", "dword", "0"}},
        {"delete", {"delete", kBase, "lenc"}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string output;
        EXPECT_EQ(Run(row.args, &output, true), 1) << output;
        EXPECT_NE(output.find("harvex-reg: "), std::string::npos) << output;
        EXPECT_NE(output.find(m_store), std::string::npos) << output;
        EXPECT_NE(output.find("not a database"), std::string::npos) << output;
    }
    // The failed set and delete must not have repaired, replaced or emptied the file.
    EXPECT_EQ(testsupport::ReadFile(m_store), std::string(4096, '\x17'));

    std::string output;
    // The directory "none" does not exist, so the store cannot be created. Command is called
    // directly because Run would put the fixture's own --store in front.
    EXPECT_EQ(testsupport::RunCommand(Command(m_tool, {"--store", m_dir.file("none/registry.db"), "set", kBase, "lenc",
                                                       "dword", "0"}),
                                      &output, true),
              1)
        << output;
    EXPECT_NE(output.find("cannot create the store"), std::string::npos) << output;
}

TEST_F(HarvexRegTest, DefaultStoreIsBesideTheTool)
{
    const std::string copy = m_dir.file("harvex-reg");
    // The copy sits in m_dir, so the default store beside it has the same path as m_store. No
    // --store is passed, and reading the value through RegistryKey shows that both mean the same
    // file.
    testsupport::CopyFileTo(m_tool, copy);
    std::string output;
    ASSERT_EQ(testsupport::RunCommand(Command(copy, {"set", kBase, "lenc", "dword", "1"}), &output, true), 0) << output;
    EXPECT_EQ(RegistryKey(kBase, true).getInt("lenc"), 1);

    output.clear();
    EXPECT_EQ(testsupport::RunCommand(Command(copy, {"--help"}), &output), 0);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests that the output begins with the usage line.
    EXPECT_EQ(output.rfind("Usage: harvex-reg", 0), 0u) << output;
}

// Reads need no write access to the store or its directory; writes fail plainly. Root may
// write anything, so as root the tool runs as the unprivileged user "nobody".
TEST_F(HarvexRegTest, ReadOnlyStoreServesReadsAndRefusesWrites)
{
    const std::string directory = m_dir.file("ro");
    testsupport::MakeDirectories(directory);
    const std::string store = directory + "/registry.db";
    SetRegistryStorePath(store);
    // Creates the store with a known value; this has to happen before the permissions below take
    // write access away.
    RegistryKey(kBase, false).setInt("lenc", 0);
    // Lets other users pass through the temporary directory, which the unprivileged user needs to
    // reach the store.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0444), 0);
    // Without write permission on the directory no files can be created beside the store, log
    // files included.
    ASSERT_EQ(::chmod(directory.c_str(), 0555), 0);
    const std::string asReader = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";

    // Without the log files of a connection (closed), then with them (this process holding one).
    for (const bool connectionOpen : {false, true})
    {
        SCOPED_TRACE(connectionOpen ? "with the log files of an open connection" : "store closed");
        if (connectionOpen)
        {
            // Reading a value opens this process's connection; the -shm file checked next proves
            // that it is open.
            ASSERT_EQ(RegistryKey(kBase, true).getInt("lenc"), 0);
            struct stat info;
            ASSERT_EQ(::stat((store + "-shm").c_str(), &info), 0);
        }
        else
        {
            // Switching to another path closes the connection to the store, and the missing -wal
            // file confirms it.
            SetRegistryStorePath(m_dir.file("elsewhere.db"));
            struct stat info;
            ASSERT_NE(::stat((store + "-wal").c_str(), &info), 0);
        }
        std::string output;
        EXPECT_EQ(testsupport::RunCommand(asReader + Command(m_tool, {"--store", store, "query", kBase}), &output, true),
                  0)
            << output;
        EXPECT_EQ(output, "lenc\tdword\t0\n");
        output.clear();
        EXPECT_EQ(testsupport::RunCommand(asReader + Command(m_tool, {"--store", store, "set", kBase, "lenc", "dword", "1"}),
                                          &output, true),
                  1)
            << output;
        EXPECT_NE(output.find("harvex-reg: "), std::string::npos) << output;
        EXPECT_NE(output.find(store), std::string::npos) << output;
        // Points this process back at the store, for the next round and for the last read after
        // the loop.
        SetRegistryStorePath(store);
    }
    // Still 0, so neither refused set changed the value. The directory then gets its write
    // permission back, without which its files could not be deleted.
    EXPECT_EQ(RegistryKey(kBase, true).getInt("lenc"), 0);
    ::chmod(directory.c_str(), 0755);
}

}  // namespace
