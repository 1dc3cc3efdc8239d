#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// A key of the registry store, with the Windows registry's behaviour: key and value names
// compare without regard to ASCII case; values are typed (string or 32-bit number).
//
// A key object is made from a full key name ("HKEY_LOCAL_MACHINE\SOFTWARE\..."), used and
// dropped. A read-only object never creates anything; a writable one creates the key and every
// missing key above it on its first write. Every failure (a missing or mistyped value, a store
// that cannot be opened or is not a database) raises Poco::Exception whose message names the
// key and, where one is concerned, the value. Each write has reached the store when it returns.
//
// Narrow text (key names, value names, strings) is UTF-8; a byte that is no part of well-formed
// UTF-8 (text in another code page) is kept as it is: every string reads back byte for byte.
//
// Where the keys are. Without a system registry (POSIX) they live in an SQLite store file,
// "registry.db" beside the executable unless pointed elsewhere; key objects of all threads share
// one connection to it, taken in turn, so making and dropping one is cheap, and another process
// may use the same file at the same time. A store that cannot be read or is not a database
// raises Poco::IOException naming the store file.
//
// On Windows the default store is the system registry itself, in the 32-bit view (a 64-bit
// program finds the keys of HKEY_LOCAL_MACHINE\SOFTWARE under WOW6432Node, where the 32-bit
// module keeps them). A store path names a private tree instead: the file at the path holds the
// tree's id, and the tree, HKEY_CURRENT_USER\Software\Harvex stores\<id>, holds the full key names
// below it; the store is empty until the first write makes the file, and starts empty again when
// the file is gone (the first write of a new store removes the trees whose files are gone or
// name another tree). The environment variable HARVEX_REGISTRY_STORE, when set, names the store
// path that the process uses by default (a host started in a directory of its own for a test).
// A key whose security denies access raises Poco::IOException naming the store and the key
// (Poco::FileReadOnlyException for a write where only reading is allowed); so does a store file
// that is no store file. A value named "Harvex pending write" is the store's own (see
// writeValues): key objects do not list or read it, and writing it raises
// Poco::InvalidArgumentException.
class RegistryKey
{
public:
    enum class ValueType { String, DWord };

    // Takes the full key name; its first part must be a root key (HKEY_LOCAL_MACHINE,
    // HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS, HKEY_CURRENT_CONFIG, any case), else
    // raises Poco::InvalidArgumentException. Touches no store yet.
    RegistryKey(const std::string& fullKeyName, bool readOnly);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // True when the key exists and holds a value of that name; false, without error, otherwise.
    bool exists(const std::string& valueName);
    // True when the key itself exists (a root key always does).
    bool exists();

    // The string value. Raises Poco::NotFoundException when it is missing,
    // Poco::DataFormatException when it is a number.
    std::string getString(const std::string& valueName);
    // The 32-bit value. Raises Poco::NotFoundException when it is missing,
    // Poco::DataFormatException when it is a string.
    int getInt(const std::string& valueName);
    // Writes a value, replacing any earlier one of that name whatever its type; a missing key
    // and the keys above it are made first. Raises Poco::IllegalStateException on a read-only
    // object, Poco::IOException when the store cannot be written (Poco::FileReadOnlyException
    // when it is read-only).
    void setString(const std::string& valueName, const std::string& value);
    void setInt(const std::string& valueName, int value);

    // Removes a value; false when there was none. Raises as the setters do.
    bool deleteValue(const std::string& valueName);

    struct Value
    {
        std::string name;
        ValueType type;
        std::string text;    // String values
        int number = 0;      // DWord values
    };
    // Every value of the key, ordered by name; empty when the key is missing.
    std::vector<Value> values();

    // Writes every value of `written` (as setString/setInt would) and removes every value named
    // in `removed`, as one.
    //
    // SQLite store: in one transaction; another reader sees all of them or none, a crash keeps
    // all of them or none, and after a failure none of the changes is in the store. Costs about
    // as much as one setter.
    //
    // Windows registry, which changes one value at a time (the transacted registry calls are not
    // there everywhere): a save of more than one change first writes them all into the key as
    // one value, "Harvex pending write", then makes them one by one, then removes that value.
    // A process that ends at any point between leaves the save whole or not at all: once that
    // value is written every reader takes its changes as made, and the next write of the key
    // makes them and removes it. Readers and writers that use this class, in this process or
    // another, take the store's lock in turn and never see a save in part; other programs
    // (regedit, reg.exe) may. A failure before that value is written leaves none of the changes;
    // a failure after it leaves all of them in the store, and raises all the same. Costs about
    // two writes more than the setters would.
    //
    // Raises as the setters do.
    void writeValues(const std::vector<Value>& written, const std::vector<std::string>& removed = {});

    const std::string& name() const { return m_strKeyName; }

private:
    // The one write path of the setters, deleteValue and writeValues. `makesKey` false changes
    // only what is there (deleteValue). Returns how many of `removed` were there.
    std::size_t Save(const std::vector<Value>& written, const std::vector<std::string>& removed,
                     const std::string& context, bool makesKey);

    std::string m_strKeyName;  // as given
    std::string m_strPath;     // as stored: root key in capitals, no trailing "\"
    bool m_bReadOnly;
};

// The store file that key objects use. POSIX: by default "registry.db" beside the executable;
// empty when the executable's path cannot be had (every access then raises Poco::IOException).
// Windows: the path set, else HARVEX_REGISTRY_STORE; empty for the system registry.
std::string RegistryStorePath();
// Points every later key access at another store file (tools, tests) and releases the shared
// connection to the previous one. Empty restores the default.
void SetRegistryStorePath(const std::string& path);
