// The registry store on Windows: the system registry in the 32-bit view, private trees for named
// stores, saves of several values that a killed writer leaves whole, and keys whose access is denied.
#include <Poco/Exception.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/RegistryJournal.h"
#include "platform/RegistryKey.h"
#include "platform/RegistryText.h"
#include "support/TestSupport.h"

namespace {

const std::string kBase = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi";
const wchar_t* const kStoresKey = L"Software\\Harvex stores";
const char* const kCrashStoreVariable = "HARVEX_TEST_CRASH_STORE";
constexpr int kCrashValues = 8;

std::wstring Wide(const std::string& text)
{
    const std::u16string utf16 = RegistryTextToUtf16(text);
    return std::wstring(utf16.begin(), utf16.end());
}

// A name no other test process uses at the same time.
std::string UniqueName(const char* what)
{
    return std::string(what) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

RegistryKey::Value Number(const std::string& name, int number)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::DWord;
    value.number = number;
    return value;
}

RegistryKey::Value Text(const std::string& name, const std::string& text)
{
    RegistryKey::Value value;
    value.name = name;
    value.type = RegistryKey::ValueType::String;
    value.text = text;
    return value;
}

// Sets an environment variable for the test's length (none: removed), then puts back what was there.
class CScopedVariable
{
public:
    CScopedVariable(const wchar_t* name, const wchar_t* value) : m_name(name)
    {
        wchar_t buffer[2048];
        const DWORD length = GetEnvironmentVariableW(name, buffer, 2048);
        m_had = length > 0 && length < 2048;
        if (m_had)
            m_previous.assign(buffer, length);
        SetEnvironmentVariableW(name, value);
    }
    ~CScopedVariable() { SetEnvironmentVariableW(m_name.c_str(), m_had ? m_previous.c_str() : nullptr); }

private:
    std::wstring m_name;
    std::wstring m_previous;
    bool m_had = false;
};

// The private tree that holds the key `storedPath` (say "HKEY_LOCAL_MACHINE\SOFTWARE\..."), as a
// subkey name of kStoresKey; empty when no tree holds it.
std::wstring TreeHolding(const std::string& storedPath)
{
    HKEY stores = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStoresKey, 0, KEY_READ, &stores) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring found;
    wchar_t name[256];
    for (DWORD index = 0;; ++index)
    {
        DWORD length = 256;
        if (RegEnumKeyExW(stores, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY key = nullptr;
        const std::wstring candidate = std::wstring(name, length) + L"\\" + Wide(storedPath);
        if (RegOpenKeyExW(stores, candidate.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS)
        {
            RegCloseKey(key);
            found.assign(name, length);
            break;
        }
    }
    RegCloseKey(stores);
    return found;
}

// Removes the private tree of the store at `path`, found through a key known to be in it.
void RemoveTree(const std::string& storedPath)
{
    const std::wstring tree = TreeHolding(storedPath);
    if (!tree.empty())
        RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kStoresKey) + L"\\" + tree).c_str());
}

// A key of the store named by the fixture, opened straight through the system for what the key
// objects do not show: the journal, raw values, the key's security.
class CRawKey
{
public:
    CRawKey(const std::wstring& tree, const std::string& storedPath, REGSAM access = KEY_READ | KEY_WRITE)
    {
        const std::wstring name = std::wstring(kStoresKey) + L"\\" + tree + L"\\" + Wide(storedPath);
        m_code = RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, access, &m_key);
    }
    ~CRawKey()
    {
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    bool Open() const { return m_code == ERROR_SUCCESS; }
    HKEY Handle() const { return m_key; }
    bool Has(const std::string& value) const
    {
        return RegQueryValueExW(m_key, Wide(value).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    }
    void SetNumber(const std::string& value, DWORD number)
    {
        ASSERT_EQ(RegSetValueExW(m_key, Wide(value).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                 sizeof number),
                  ERROR_SUCCESS);
    }
    void SetText(const std::string& value, const std::string& text)
    {
        const std::wstring wide = Wide(text);
        ASSERT_EQ(RegSetValueExW(m_key, Wide(value).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                 static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    void SetBytes(const std::string& value, const std::string& bytes)
    {
        ASSERT_EQ(RegSetValueExW(m_key, Wide(value).c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }

private:
    HKEY m_key = nullptr;
    LONG m_code = ERROR_INVALID_HANDLE;
};

class RegistryKeyWindowsTest : public ::testing::Test
{
protected:
    void SetUp() override { SetRegistryStorePath(m_store); }
    void TearDown() override
    {
        SetRegistryStorePath("");
        RemoveTree(m_keyPath);
    }
    // The tree of the fixture's store, once m_key has been written.
    std::wstring Tree() const { return TreeHolding(m_keyPath); }

    testsupport::TempDir m_dir;
    const std::string m_store = m_dir.file("registry.db");
    const std::string m_key = kBase + "\\" + UniqueName("key");
    const std::string m_keyPath = m_key;  // as stored: the root key is already in capitals
};

// The default store is the system registry, and a 32-bit program's keys under
// HKEY_LOCAL_MACHINE\SOFTWARE are those of the 32-bit view: WOW6432Node in the 64-bit one.
TEST(RegistryKeyWindowsDefaultTest, TheSystemRegistryInTheThirtyTwoBitView)
{
    const CScopedVariable noStore(L"HARVEX_REGISTRY_STORE", nullptr);
    SetRegistryStorePath("");
    EXPECT_EQ(RegistryStorePath(), "");
    const std::string name = UniqueName("view");
    RegistryKey(kBase + "\\" + name, false).writeValues({Number("pos", 7), Text("filename", "current.log")});

    const std::wstring in32 = L"SOFTWARE\\vozuvorurazi\\" + Wide(name);
    const std::wstring asSeenFrom64 = L"SOFTWARE\\WOW6432Node\\vozuvorurazi\\" + Wide(name);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, asSeenFrom64.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_SUCCESS);
    DWORD number = 0;
    DWORD size = sizeof number;
    DWORD type = REG_NONE;
    EXPECT_EQ(RegQueryValueExW(key, L"pos", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number, 7u);
    EXPECT_NE(RegQueryValueExW(key, Wide(kRegistryJournalValue).c_str(), nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS)
        << "the save left its journal behind";
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, in32.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key),
              ERROR_FILE_NOT_FOUND)
        << "the key is in the 64-bit view";
    EXPECT_EQ(RegistryKey(kBase + "\\" + name, true).getString("filename"), "current.log");

    EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, in32.c_str(), KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
}

// A store path names a private tree of its own, whatever its spelling; the environment variable
// names the default store of the process (a test host in its own directory).
TEST(RegistryKeyWindowsDefaultTest, AStorePathNamesAPrivateTree)
{
    testsupport::TempDir dir;
    const std::string store = dir.file("registry.db");
    const std::string other = dir.file("other.db");
    const std::string key = kBase + "\\" + UniqueName("tree");
    {
        const CScopedVariable variable(L"HARVEX_REGISTRY_STORE", Wide(store).c_str());
        SetRegistryStorePath("");
        EXPECT_EQ(RegistryStorePath(), store);
        RegistryKey(key, false).setInt("pos", 5);
    }
    SetRegistryStorePath("");
    EXPECT_FALSE(RegistryKey(key, true).exists()) << "written into the system registry";
    const std::wstring tree = TreeHolding(key);
    EXPECT_FALSE(tree.empty()) << "no tree under HKEY_CURRENT_USER holds the key";

    std::string respelt = store;
    for (char& c : respelt)
        c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetRegistryStorePath(respelt);
    EXPECT_EQ(RegistryKey(key, true).getInt("pos"), 5);
    SetRegistryStorePath(other);
    EXPECT_FALSE(RegistryKey(key, true).exists());

    // The store lives as long as its file: made again at the same path, it starts empty.
    SetRegistryStorePath(store);
    ASSERT_TRUE(DeleteFileW(Wide(store).c_str()));
    EXPECT_FALSE(RegistryKey(key, true).exists());
    RegistryKey(key, false).setInt("other", 1);
    EXPECT_FALSE(RegistryKey(key, true).exists("pos"));
    // The new store's first write removed the tree its file no longer names.
    HKEY oldTree = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kStoresKey) + L"\\" + tree).c_str(), 0, KEY_READ, &oldTree),
              ERROR_FILE_NOT_FOUND);

    // A file that is no store raises on every access, naming it, and is left alone.
    testsupport::WriteFile(other, "filename=a.log\n");
    SetRegistryStorePath(other);
    for (const bool write : {false, true})
    {
        SCOPED_TRACE(write ? "write" : "read");
        try
        {
            RegistryKey object(key, false);
            if (write)
                object.setInt("pos", 1);
            else
                object.exists("pos");
            ADD_FAILURE() << "no exception";
        }
        catch (const Poco::IOException& e)
        {
            EXPECT_NE(e.message().find(other), std::string::npos) << e.message();
            EXPECT_NE(e.message().find(key), std::string::npos) << e.message();
        }
    }
    EXPECT_EQ(testsupport::ReadFile(other), "filename=a.log\n");
    SetRegistryStorePath("");
    RemoveTree(key);
    RemoveTree(key);
}

// What a writer killed between two value writes leaves: the journal, and the save made in part.
// Readers see the whole save; the next writer finishes it and removes the journal. A journal that
// cannot be read is left out and removed.
TEST_F(RegistryKeyWindowsTest, ASaveCutShortByACrashReadsWhole)
{
    RegistryKey(m_key, false).writeValues({Text("filename", "a.log"), Number("pos", 10), Number("readtime", 1)});
    const std::wstring tree = Tree();
    ASSERT_FALSE(tree.empty());
    {
        CRawKey raw(tree, m_keyPath);
        ASSERT_TRUE(raw.Open());
        EXPECT_FALSE(raw.Has(kRegistryJournalValue));
        RegistryJournal save;
        save.written = {Text("filename", "b.log"), Number("pos", 20), Number("poshigh", 0)};
        save.removed = {"readtime"};
        raw.SetBytes(kRegistryJournalValue, EncodeRegistryJournal(save));
        raw.SetText("filename", "b.log");  // the one write made before the crash
    }

    RegistryKey reader(m_key, true);
    EXPECT_EQ(reader.getString("filename"), "b.log");
    EXPECT_EQ(reader.getInt("pos"), 20);
    EXPECT_EQ(reader.getInt("poshigh"), 0);
    EXPECT_FALSE(reader.exists("readtime"));
    EXPECT_FALSE(reader.exists(kRegistryJournalValue));
    std::vector<std::string> names;
    for (const RegistryKey::Value& value : reader.values())
        names.push_back(value.name);
    EXPECT_EQ(names, (std::vector<std::string>{"filename", "pos", "poshigh"}));

    RegistryKey(m_key, false).setInt("modified", 3);
    {
        CRawKey raw(tree, m_keyPath);
        EXPECT_FALSE(raw.Has(kRegistryJournalValue));
        EXPECT_TRUE(raw.Has("pos"));
        EXPECT_FALSE(raw.Has("readtime"));
        raw.SetBytes(kRegistryJournalValue, "HXJ1 damaged");
    }
    EXPECT_EQ(reader.getInt("pos"), 20);
    EXPECT_EQ(reader.values().size(), 4u);
    RegistryKey(m_key, false).setInt("pos", 21);
    EXPECT_FALSE(CRawKey(tree, m_keyPath).Has(kRegistryJournalValue));

    EXPECT_THROW(RegistryKey(m_key, false).setInt(kRegistryJournalValue, 1), Poco::InvalidArgumentException);
}

// Runs only as the child of the test below: saves batches of values, all equal, until killed.
TEST(RegistryKeyWindowsChild, DISABLED_SavesUntilKilled)
{
    const char* store = std::getenv(kCrashStoreVariable);
    const char* key = std::getenv("HARVEX_TEST_CRASH_KEY");
    ASSERT_NE(store, nullptr);
    ASSERT_NE(key, nullptr);
    SetRegistryStorePath(store);
    RegistryKey writer(key, false);
    const int first = writer.exists("v0") ? writer.getInt("v0") + 1 : 1;
    for (int n = first;; ++n)
    {
        std::vector<RegistryKey::Value> values;
        for (int i = 0; i < kCrashValues; ++i)
            values.push_back(Number("v" + std::to_string(i), n));
        writer.writeValues(values);
    }
}

// A writer killed at random moments (TerminateProcess) never leaves a save in part: every value
// of the key comes from the same save, and the next writer goes on from it.
TEST_F(RegistryKeyWindowsTest, AKilledWriterLeavesEverySaveWhole)
{
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::string program = RegistryTextFromUtf16(std::u16string(self, self + length));

    constexpr int kRounds = 12;
    int journalsLeft = 0;
    int last = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        Poco::Process::Env env;
        env[kCrashStoreVariable] = m_store;
        env["HARVEX_TEST_CRASH_KEY"] = m_key;
        Poco::ProcessHandle child = Poco::Process::launch(
            program,
            {"--gtest_filter=RegistryKeyWindowsChild.DISABLED_SavesUntilKilled", "--gtest_also_run_disabled_tests"},
            std::string(), nullptr, nullptr, nullptr, env);
        // Killed once it has saved a few more times, after a random while.
        const bool progressed = testsupport::WaitFor(
            [&] {
                RegistryKey key(m_key, true);
                return key.exists("v0") && key.getInt("v0") > last + 3;
            },
            std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.id()));
        ASSERT_NE(process, nullptr);
        EXPECT_TRUE(TerminateProcess(process, 9));
        EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
        CloseHandle(process);
        ASSERT_TRUE(progressed) << "the writer did not save";

        const std::vector<RegistryKey::Value> values = RegistryKey(m_key, true).values();
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kCrashValues));
        for (const RegistryKey::Value& value : values)
            EXPECT_EQ(value.number, values[0].number) << value.name;
        EXPECT_GE(values[0].number, last);
        last = values[0].number;
        if (CRawKey(Tree(), m_keyPath).Has(kRegistryJournalValue))
            ++journalsLeft;
    }
    std::printf("%d of %d kills left a save in part, read whole through its journal\n", journalsLeft, kRounds);
}

// A key whose security denies access fails every access as a store that cannot be read does:
// Poco::IOException naming the key, and FileReadOnlyException for writes where only reading is allowed.
TEST_F(RegistryKeyWindowsTest, AKeyWhoseAccessIsDeniedRaisesOnEveryAccess)
{
    RegistryKey(m_key, false).setInt("pos", 1);
    const std::wstring tree = Tree();
    ASSERT_FALSE(tree.empty());

    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    alignas(DWORD) unsigned char aclSpace[256];
    // Nothing allowed, or reading only.
    const auto setAccess = [&](bool readAllowed) {
        PACL acl = reinterpret_cast<PACL>(aclSpace);
        ASSERT_TRUE(InitializeAcl(acl, sizeof aclSpace, ACL_REVISION));
        if (readAllowed)
        {
            ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone));
        }
        SECURITY_DESCRIPTOR descriptor;
        ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE));
        CRawKey raw(tree, m_keyPath, WRITE_DAC);
        ASSERT_TRUE(raw.Open());
        ASSERT_EQ(RegSetKeySecurity(raw.Handle(), DACL_SECURITY_INFORMATION, &descriptor), ERROR_SUCCESS);
    };
    const auto restoreAccess = [&] {
        SECURITY_DESCRIPTOR descriptor;
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
        CRawKey raw(tree, m_keyPath, WRITE_DAC);
        RegSetKeySecurity(raw.Handle(), DACL_SECURITY_INFORMATION, &descriptor);
    };

    setAccess(false);
    if (CRawKey(tree, m_keyPath, KEY_READ).Open())
    {
        restoreAccess();
        FreeSid(everyone);
        GTEST_SKIP() << "this system lets the key be read whatever its security says";
    }
    const struct
    {
        const char* name;
        std::function<void(RegistryKey&)> access;
        bool readAllowed;
        bool readOnlyError;
    } rows[] = {
        {"exists(value)", [](RegistryKey& k) { k.exists("pos"); }, false, false},
        {"exists()", [](RegistryKey& k) { k.exists(); }, false, false},
        {"getInt", [](RegistryKey& k) { k.getInt("pos"); }, false, false},
        {"values", [](RegistryKey& k) { k.values(); }, false, false},
        {"setInt", [](RegistryKey& k) { k.setInt("pos", 2); }, false, true},
        {"deleteValue", [](RegistryKey& k) { k.deleteValue("pos"); }, false, false},
        {"setInt, reading allowed", [](RegistryKey& k) { k.setInt("pos", 2); }, true, true},
        {"writeValues, reading allowed", [](RegistryKey& k) { k.writeValues({Number("pos", 2), Number("x", 1)}); },
         true, true},
        {"deleteValue, reading allowed", [](RegistryKey& k) { k.deleteValue("pos"); }, true, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        setAccess(row.readAllowed);
        try
        {
            RegistryKey key(m_key, false);
            row.access(key);
            ADD_FAILURE() << "no exception";
        }
        catch (const Poco::FileReadOnlyException& e)
        {
            EXPECT_TRUE(row.readOnlyError) << e.displayText();
            EXPECT_NE(e.message().find(m_key), std::string::npos) << e.message();
        }
        catch (const Poco::IOException& e)
        {
            EXPECT_FALSE(row.readOnlyError) << e.displayText();
            EXPECT_NE(e.message().find(m_key), std::string::npos) << e.message();
            EXPECT_NE(e.message().find(m_store), std::string::npos) << e.message();
        }
    }
    setAccess(true);
    EXPECT_EQ(RegistryKey(m_key, true).getInt("pos"), 1) << "a refused write changed the value";
    restoreAccess();
    FreeSid(everyone);
}

}  // namespace
