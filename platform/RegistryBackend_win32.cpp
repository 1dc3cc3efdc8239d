#include "platform/RegistryBackend.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Util/WinRegistryKey.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/RegistryJournal.h"
#include "platform/RegistryKeyName.h"
#include "platform/RegistryText.h"

namespace {

// The module is a 32-bit program: its keys are in the 32-bit view, and a 64-bit tool that uses
// this code must see the same ones.
constexpr REGSAM kView = KEY_WOW64_32KEY;
const wchar_t* const kStoreVariable = L"HARVEX_REGISTRY_STORE";
const char* const kStoresKey = "Software\\Harvex stores\\";
// Another process holding a store's lock this long is taken to hang.
constexpr DWORD kLockTimeoutMs = 30000;

std::wstring Wide(const std::string& text)
{
    const std::u16string utf16 = RegistryTextToUtf16(text);
    return std::wstring(utf16.begin(), utf16.end());
}

std::string Narrow(const wchar_t* text, std::size_t length)
{
    return RegistryTextFromUtf16(std::u16string(text, text + length));
}

std::string SystemMessage(LONG code)
{
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = buffer != nullptr ? Narrow(buffer, length) : std::string();
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return (text.empty() ? std::string("system error") : text) + " (error " + std::to_string(code) + ")";
}

HKEY RootHandle(const std::string& root)
{
    if (root == "HKEY_LOCAL_MACHINE")
        return HKEY_LOCAL_MACHINE;
    if (root == "HKEY_CURRENT_USER")
        return HKEY_CURRENT_USER;
    if (root == "HKEY_CLASSES_ROOT")
        return HKEY_CLASSES_ROOT;
    if (root == "HKEY_USERS")
        return HKEY_USERS;
    return HKEY_CURRENT_CONFIG;
}

// 64-bit FNV-1a as 16 hexadecimal digits: stable across processes and builds.
std::string PathHash(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text)
    {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4)
        out[static_cast<std::size_t>(i)] = kDigits[hash & 0xF];
    return out;
}

// Spellings of one path name one store: letter case and the kind of separator do not count.
std::string NormalisedStorePath(const std::string& path)
{
    std::string out = path;
    for (char& c : out)
    {
        if (c == '/')
            c = '\\';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Where the keys of a store are. The system registry is the default store. Any other store is
// a private tree of the current user's, under which the full key names are kept as they are
// (HKEY_LOCAL_MACHINE\SOFTWARE\... is the subkey "HKEY_LOCAL_MACHINE\SOFTWARE\..." of the tree).
// The file at the store's path names its tree: a store lives as long as its file, so a
// directory removed and made again (a test's, a host's) starts from an empty store.
struct StoreTree
{
    std::string path;         // as given; empty: the system registry
    bool present = true;      // false: a named store whose file is not there (yet)
    std::string treeKey;      // under HKEY_CURRENT_USER; empty: the system registry
    std::string description;  // for error messages
    std::string lockName;     // of the mutex that the users of this store take in turn

    static StoreTree For(const std::string& path)
    {
        StoreTree tree;
        tree.path = path;
        if (path.empty())
        {
            tree.description = "the system registry";
            tree.lockName = "system";
        }
        else
        {
            tree.present = false;
            tree.description = path;
            tree.lockName = PathHash(NormalisedStorePath(path));
        }
        return tree;
    }
};

const char kStoreFileHeader[] = "Harvex registry store ";
constexpr std::size_t kStoreIdLength = 32;

[[noreturn]] void FailStoreFile(const StoreTree& tree, const std::string& context, const std::string& what,
                                DWORD code)
{
    throw Poco::IOException("Registry store " + tree.description + " (" + context + "): " + what + ": " +
                            SystemMessage(static_cast<LONG>(code)));
}

// The id the store file holds; empty when there is no file. Raises when the file is no store file.
std::string ReadStoreId(const StoreTree& tree, const std::string& context)
{
    const HANDLE file = CreateFileW(Wide(tree.path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return std::string();
        FailStoreFile(tree, context, "the store file cannot be read", code);
    }
    char buffer[128];
    DWORD length = 0;
    const BOOL read = ReadFile(file, buffer, sizeof buffer, &length, nullptr);
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (!read)
        FailStoreFile(tree, context, "the store file cannot be read", code);
    const std::string text(buffer, length);
    const std::size_t header = sizeof kStoreFileHeader - 1;
    if (text.size() != header + kStoreIdLength + 1 || text.compare(0, header, kStoreFileHeader) != 0 ||
        text.back() != '\n' ||
        text.find_first_not_of("0123456789abcdef", header) != header + kStoreIdLength)
        throw Poco::IOException("Registry store " + tree.description + " (" + context + "): the file is no registry store");
    return text.substr(header, kStoreIdLength);
}

const wchar_t* const kTreeFileValue = L"Store file";

// The id the file at `path` holds, without raising; false when that cannot be told for sure.
bool StoreIdNow(const std::string& path, std::string& id)
{
    try
    {
        id = ReadStoreId(StoreTree::For(path), "sweep");
        return true;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Removes the trees of stores whose file is gone or names another tree: what test directories
// and old host directories leave behind. Each tree names its file; a tree being made does not yet.
void SweepStaleTrees(const std::string& ownTree)
{
    HKEY stores = nullptr;
    const std::wstring storesName = Wide(std::string(kStoresKey, std::strlen(kStoresKey) - 1));
    if (RegOpenKeyExW(HKEY_CURRENT_USER, storesName.c_str(), 0, KEY_READ | KEY_WRITE, &stores) != ERROR_SUCCESS)
        return;
    std::vector<std::wstring> stale;
    wchar_t name[256];
    for (DWORD index = 0;; ++index)
    {
        DWORD length = 256;
        if (RegEnumKeyExW(stores, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        const std::string id = Narrow(name, length);
        if (id == ownTree)
            continue;
        wchar_t file[1024];
        DWORD size = sizeof file - sizeof(wchar_t);
        DWORD type = REG_NONE;
        if (RegGetValueW(stores, name, kTreeFileValue, RRF_RT_REG_SZ, &type, file, &size) != ERROR_SUCCESS)
            continue;
        std::string heldId;
        if (StoreIdNow(Narrow(file, std::wcslen(file)), heldId) && heldId != id)
            stale.emplace_back(name, length);
    }
    for (const std::wstring& tree : stale)
        RegDeleteTreeW(stores, tree.c_str());
    RegCloseKey(stores);
}

// Makes the store file with a new id, whole or not at all; another process may be first.
void CreateStoreFile(const StoreTree& tree, const std::string& context)
{
    std::string id;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    id = PathHash(tree.path + std::to_string(GetCurrentProcessId()) + std::to_string(now.QuadPart)) +
         PathHash(std::to_string(GetTickCount64()) + std::to_string(reinterpret_cast<std::uintptr_t>(&id)) + tree.path);
    const std::string text = kStoreFileHeader + id + "\n";
    const std::wstring path = Wide(tree.path);
    const std::wstring staging = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".new";
    const HANDLE file = CreateFileW(staging.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        FailStoreFile(tree, context, "the store file cannot be made", GetLastError());
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == text.size() && FlushFileBuffers(file);
    const DWORD writeCode = GetLastError();
    CloseHandle(file);
    if (!wrote)
    {
        DeleteFileW(staging.c_str());
        FailStoreFile(tree, context, "the store file cannot be written", writeCode);
    }
    if (!MoveFileExW(staging.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
    {
        const DWORD code = GetLastError();
        DeleteFileW(staging.c_str());
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
            FailStoreFile(tree, context, "the store file cannot be made", code);
    }
}

// Finds the tree of a named store; with `create`, makes the store file when there is none.
void ResolveTree(StoreTree& tree, bool create, const std::string& context)
{
    if (tree.path.empty())
        return;
    std::string id = ReadStoreId(tree, context);
    const bool made = id.empty() && create;
    if (made)
    {
        CreateStoreFile(tree, context);
        id = ReadStoreId(tree, context);
        if (id.empty())
            FailStoreFile(tree, context, "the store file went away as it was made", ERROR_FILE_NOT_FOUND);
    }
    if (id.empty())
        return;
    tree.present = true;
    tree.treeKey = kStoresKey + id;
    tree.description = "HKEY_CURRENT_USER\\" + tree.treeKey + " (" + tree.path + ")";
    if (made)
    {
        // The tree names its file, so that it can be told stale once the file is gone.
        HKEY key = nullptr;
        const std::wstring file = Wide(tree.path);
        if (RegCreateKeyExW(HKEY_CURRENT_USER, Wide(tree.treeKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WRITE, nullptr, &key, nullptr) == ERROR_SUCCESS)
        {
            RegSetValueExW(key, kTreeFileValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
        }
        SweepStaleTrees(id);
    }
}

// A key as the system names it.
struct NativeKey
{
    HKEY root;
    std::string subKey;  // empty: the root key itself
};

NativeKey NativeKeyOf(const StoreTree& tree, const std::string& storedPath)
{
    if (!tree.treeKey.empty())
        return NativeKey{HKEY_CURRENT_USER, tree.treeKey + "\\" + storedPath};
    const std::size_t separator = storedPath.find('\\');
    if (separator == std::string::npos)
        return NativeKey{RootHandle(storedPath), std::string()};
    return NativeKey{RootHandle(storedPath.substr(0, separator)), storedPath.substr(separator + 1)};
}

// WinRegistryKey opens and creates keys in the chosen view and closes them; its handle serves
// the value calls it does not make as needed here: it stops a string at its first NUL, drops
// value names past 255 characters and reports no error code.
class CNativeKey : public Poco::Util::WinRegistryKey
{
public:
    CNativeKey(const NativeKey& key, bool readOnly) : WinRegistryKey(key.root, key.subKey, readOnly, kView) {}
    HKEY Handle() { return handle(); }
};

[[noreturn]] void Fail(const StoreTree& tree, const std::string& context, const std::string& what, LONG code,
                       bool writing)
{
    const std::string message =
        "Registry store " + tree.description + " (" + context + "): " + what + ": " + SystemMessage(code);
    if (writing && code == ERROR_ACCESS_DENIED)
        throw Poco::FileReadOnlyException(message);
    throw Poco::IOException(message);
}

// Opens the key; with `write`, makes it and every key above it when missing. Null when a key that
// is only opened is missing.
std::unique_ptr<CNativeKey> OpenKey(const StoreTree& tree, const NativeKey& native, bool write,
                                    const std::string& context)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        auto key = std::make_unique<CNativeKey>(native, !write);
        try
        {
            key->Handle();
            return key;
        }
        catch (const Poco::Exception&)
        {
        }
        // WinRegistryKey says that it failed, not why: the same call again gives the reason.
        HKEY probe = nullptr;
        const std::wstring subKey = Wide(native.subKey);
        const LONG code = write ? RegCreateKeyExW(native.root, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                  KEY_READ | KEY_WRITE | kView, nullptr, &probe, nullptr)
                                : RegOpenKeyExW(native.root, subKey.c_str(), 0, KEY_READ | kView, &probe);
        if (code == ERROR_SUCCESS)
        {
            RegCloseKey(probe);
            continue;  // came into being or became accessible meanwhile
        }
        if (!write && code == ERROR_FILE_NOT_FOUND)
            return nullptr;
        Fail(tree, context, write ? "the key cannot be made or opened for writing" : "the key cannot be opened", code,
             write);
    }
    Fail(tree, context, "the key cannot be opened", ERROR_ACCESS_DENIED, write);
}

// A value's type and bytes; false when it is missing.
bool QueryValue(const StoreTree& tree, HKEY key, const std::wstring& name, DWORD& type, std::string& data,
                const std::string& context)
{
    DWORD size = 0;
    LONG code = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    while (code == ERROR_SUCCESS || code == ERROR_MORE_DATA)
    {
        data.resize(size);
        if (size == 0)
            return true;
        code = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
        if (code == ERROR_SUCCESS)
        {
            data.resize(size);
            return true;
        }
    }
    if (code == ERROR_FILE_NOT_FOUND)
        return false;
    Fail(tree, context, "the value cannot be read", code, false);
}

RegistryFoundValue FoundValue(DWORD type, const std::string& data)
{
    RegistryFoundValue value;
    if (type == REG_SZ)
    {
        std::u16string text(data.size() / 2, u'\0');
        std::copy_n(data.data(), text.size() * 2, reinterpret_cast<char*>(&text[0]));
        // Stored with its terminator; NUL characters inside are the text's own.
        if (!text.empty() && text.back() == u'\0')
            text.pop_back();
        value.kind = RegistryFoundValue::Kind::String;
        value.text = RegistryTextFromUtf16(text);
    }
    else if (type == REG_DWORD && data.size() == sizeof(DWORD))
    {
        DWORD number = 0;
        std::copy_n(data.data(), sizeof number, reinterpret_cast<char*>(&number));
        value.kind = RegistryFoundValue::Kind::DWord;
        value.number = static_cast<int>(number);
    }
    return value;
}

bool IsJournalName(const std::string& name)
{
    return Poco::icompare(name, std::string(kRegistryJournalValue)) == 0;
}

const std::wstring& JournalName()
{
    static const std::wstring name = Wide(kRegistryJournalValue);
    return name;
}

// The journal a writer left in the key; false when there is none, or none that can be read.
bool ReadJournal(const StoreTree& tree, HKEY key, RegistryJournal& journal, const std::string& context)
{
    DWORD type = REG_NONE;
    std::string data;
    return QueryValue(tree, key, JournalName(), type, data, context) && type == REG_BINARY &&
           DecodeRegistryJournal(data, journal);
}

void SetValue(const StoreTree& tree, HKEY key, const RegistryKey::Value& value, const std::string& context)
{
    const std::wstring name = Wide(value.name);
    LONG code;
    if (value.type == RegistryKey::ValueType::String)
    {
        const std::wstring text = Wide(value.text);
        code = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    else
    {
        const DWORD number = static_cast<DWORD>(value.number);
        code = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    }
    if (code != ERROR_SUCCESS)
        Fail(tree, context, "value \"" + value.name + "\" cannot be written", code, true);
}

// True when the value was there.
bool RemoveValue(const StoreTree& tree, HKEY key, const std::wstring& name, const std::string& shownName,
                 const std::string& context)
{
    const LONG code = RegDeleteValueW(key, name.c_str());
    if (code == ERROR_FILE_NOT_FOUND)
        return false;
    if (code != ERROR_SUCCESS)
        Fail(tree, context, "value \"" + shownName + "\" cannot be removed", code, true);
    return true;
}

// The changes, one value at a time; how many of the removed values were there.
std::size_t Apply(const StoreTree& tree, HKEY key, const RegistryJournal& changes, const std::string& context)
{
    for (const RegistryKey::Value& value : changes.written)
        SetValue(tree, key, value, context);
    std::size_t removed = 0;
    for (const std::string& name : changes.removed)
        if (RemoveValue(tree, key, Wide(name), name, context))
            ++removed;
    return removed;
}

// Makes the changes of a journal left by a writer that ended before it removed it, then removes it.
void FinishJournal(const StoreTree& tree, HKEY key, const std::string& context)
{
    RegistryJournal left;
    if (ReadJournal(tree, key, left, context))
        Apply(tree, key, left, context);
    RemoveValue(tree, key, JournalName(), kRegistryJournalValue, context);
}

// The lock that every user of one store takes for each access: the reads of another process never
// meet a write of several values half made. A mutex left by a process that ended is taken over;
// the journal makes good what it left undone.
class CStoreLock
{
public:
    explicit CStoreLock(HANDLE mutex) : m_hMutex(mutex) {}
    ~CStoreLock()
    {
        if (m_hMutex != nullptr)
            ReleaseMutex(m_hMutex);
    }
    CStoreLock(const CStoreLock&) = delete;
    CStoreLock& operator=(const CStoreLock&) = delete;

private:
    HANDLE m_hMutex;
};

class CWindowsRegistry final : public IRegistryBackend
{
public:
    std::string Path() override
    {
        std::lock_guard<std::mutex> lock(m_objLock);
        return CurrentPath();
    }

    void SetPath(const std::string& path) override
    {
        std::lock_guard<std::mutex> lock(m_objLock);
        m_strOverridePath = path;
    }

    bool KeyExists(const std::string& path, const std::string& context) override
    {
        return Run(context, false, [&](const StoreTree& tree) {
            return tree.present && OpenKey(tree, NativeKeyOf(tree, path), false, context) != nullptr;
        });
    }

    std::optional<RegistryFoundValue> FindValue(const std::string& path, const std::string& name,
                                                const std::string& context) override
    {
        if (IsJournalName(name))
            return std::nullopt;
        return Run(context, false, [&](const StoreTree& tree) -> std::optional<RegistryFoundValue> {
            if (!tree.present)
                return std::nullopt;
            std::unique_ptr<CNativeKey> key = OpenKey(tree, NativeKeyOf(tree, path), false, context);
            if (!key)
                return std::nullopt;
            RegistryJournal journal;
            if (ReadJournal(tree, key->Handle(), journal, context))
            {
                const RegistryKey::Value* written = nullptr;
                const RegistryJournalEffect effect = JournalEffectOn(journal, name, written);
                if (effect == RegistryJournalEffect::Removed)
                    return std::nullopt;
                if (effect == RegistryJournalEffect::Written)
                {
                    RegistryFoundValue value;
                    value.kind = written->type == RegistryKey::ValueType::String ? RegistryFoundValue::Kind::String
                                                                                  : RegistryFoundValue::Kind::DWord;
                    value.text = written->text;
                    value.number = written->number;
                    return value;
                }
            }
            DWORD type = REG_NONE;
            std::string data;
            if (!QueryValue(tree, key->Handle(), Wide(name), type, data, context))
                return std::nullopt;
            return FoundValue(type, data);
        });
    }

    std::vector<RegistryKey::Value> ListValues(const std::string& path, const std::string& context) override
    {
        return Run(context, false, [&](const StoreTree& tree) {
            std::vector<RegistryKey::Value> values;
            if (!tree.present)
                return values;
            std::unique_ptr<CNativeKey> key = OpenKey(tree, NativeKeyOf(tree, path), false, context);
            if (!key)
                return values;
            const HKEY handle = key->Handle();
            DWORD longestName = 0;
            LONG code = RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         &longestName, nullptr, nullptr, nullptr);
            if (code != ERROR_SUCCESS)
                Fail(tree, context, "the key cannot be read", code, false);
            std::vector<wchar_t> name(longestName + 1);
            for (DWORD index = 0;; ++index)
            {
                DWORD length = static_cast<DWORD>(name.size());
                code = RegEnumValueW(handle, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
                if (code == ERROR_NO_MORE_ITEMS)
                    break;
                if (code == ERROR_MORE_DATA)
                {
                    // A longer name came meanwhile: this index again with room for it.
                    name.resize(name.size() * 2);
                    --index;
                    continue;
                }
                if (code != ERROR_SUCCESS)
                    Fail(tree, context, "the key's values cannot be listed", code, false);
                const std::wstring wideName(name.data(), length);
                RegistryKey::Value value;
                value.name = Narrow(wideName.data(), wideName.size());
                if (IsJournalName(value.name))
                    continue;
                DWORD type = REG_NONE;
                std::string data;
                if (!QueryValue(tree, handle, wideName, type, data, context))
                    continue;
                const RegistryFoundValue found = FoundValue(type, data);
                if (found.kind == RegistryFoundValue::Kind::Other)
                    continue;  // not a type the key objects read
                value.type = found.kind == RegistryFoundValue::Kind::String ? RegistryKey::ValueType::String
                                                                             : RegistryKey::ValueType::DWord;
                value.text = found.text;
                value.number = found.number;
                values.push_back(std::move(value));
            }
            SortRegistryValues(values);
            RegistryJournal journal;
            if (ReadJournal(tree, handle, journal, context))
                ApplyRegistryJournal(journal, values);
            return values;
        });
    }

    void Write(RegistryWrite& write) override
    {
        for (const RegistryKey::Value& value : write.written)
            RefuseJournalName(value.name, write.context);
        for (const std::string& name : write.removed)
            RefuseJournalName(name, write.context);
        write.removedCount = Run(write.context, write.makesKey, [&](const StoreTree& tree) -> std::size_t {
            if (!tree.present)
                return 0;  // a change of what is there finds nothing, and makes no store
            const NativeKey native = NativeKeyOf(tree, write.path);
            if (!write.makesKey && !OpenKey(tree, native, false, write.context))
                return 0;  // nothing there to change, and nothing is made
            std::unique_ptr<CNativeKey> key = OpenKey(tree, native, true, write.context);
            const HKEY handle = key->Handle();
            FinishJournal(tree, handle, write.context);
            // Removals follow the written values, so a value written and removed in one save
            // counts as there, as it does in a transaction.
            const RegistryJournal changes{write.written, write.removed};
            if (write.written.size() + write.removed.size() == 1)
                return Apply(tree, handle, changes, write.context);
            const std::string bytes = EncodeRegistryJournal(changes);
            const LONG code = RegSetValueExW(handle, JournalName().c_str(), 0, REG_BINARY,
                                             reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
            if (code != ERROR_SUCCESS)
                Fail(tree, write.context, "the values cannot be written", code, true);
            // From here on the save is in the store: a reader takes the journal's values, and a
            // failure below leaves the journal for the next writer to finish.
            const std::size_t removed = Apply(tree, handle, changes, write.context);
            RemoveValue(tree, handle, JournalName(), kRegistryJournalValue, write.context);
            return removed;
        });
    }

private:
    static void RefuseJournalName(const std::string& name, const std::string& context)
    {
        if (IsJournalName(name))
            throw Poco::InvalidArgumentException("Registry value name \"" + name + "\" is kept for the store's own use (" +
                                                 context + ")");
    }

    // The store named by SetPath, else by the environment, else the system registry.
    std::string CurrentPath() const
    {
        if (!m_strOverridePath.empty())
            return m_strOverridePath;
        wchar_t buffer[1024];
        const DWORD length = GetEnvironmentVariableW(kStoreVariable, buffer, static_cast<DWORD>(std::size(buffer)));
        if (length == 0 || length >= std::size(buffer))
            return std::string();
        return Narrow(buffer, length);
    }

    // The mutex of the store, made or opened once for each store the process uses.
    HANDLE StoreMutex(const StoreTree& tree)
    {
        if (m_hMutex != nullptr && m_strMutexName == tree.lockName)
            return m_hMutex;
        if (m_hMutex != nullptr)
            CloseHandle(m_hMutex);
        m_strMutexName = tree.lockName;
        // Global, so that a service and a tool in another session meet; a process that may not
        // make global objects uses its session's.
        const std::wstring name = Wide("Harvex registry " + tree.lockName);
        m_hMutex = CreateMutexW(nullptr, FALSE, (L"Global\\" + name).c_str());
        if (m_hMutex == nullptr)
            m_hMutex = CreateMutexW(nullptr, FALSE, (L"Local\\" + name).c_str());
        if (m_hMutex == nullptr)
            m_strMutexName.clear();
        return m_hMutex;
    }

    // Runs one access with the store's lock held (`makesStore`: a named store's file is made when
    // missing); the process's own threads take turns as well.
    template <typename Body>
    auto Run(const std::string& context, bool makesStore, Body&& body)
        -> decltype(body(std::declval<const StoreTree&>()))
    {
        std::lock_guard<std::mutex> lock(m_objLock);
        StoreTree tree = StoreTree::For(CurrentPath());
        const HANDLE mutex = StoreMutex(tree);
        if (mutex == nullptr)
            Fail(tree, context, "the store's lock cannot be made", static_cast<LONG>(GetLastError()), false);
        const DWORD waited = WaitForSingleObject(mutex, kLockTimeoutMs);
        if (waited == WAIT_TIMEOUT)
            throw Poco::IOException("Registry store " + tree.description + " (" + context +
                                    "): another process holds the store's lock");
        if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
            Fail(tree, context, "the store's lock cannot be taken", static_cast<LONG>(GetLastError()), false);
        CStoreLock held(mutex);
        ResolveTree(tree, makesStore, context);
        return body(tree);
    }

    std::mutex m_objLock;
    std::string m_strOverridePath;
    HANDLE m_hMutex = nullptr;
    std::string m_strMutexName;
};

}  // namespace

IRegistryBackend& RegistryBackend()
{
    // Never destroyed, so that a key object used while the process exits still finds the store.
    static CWindowsRegistry* const registry = new CWindowsRegistry();
    return *registry;
}
