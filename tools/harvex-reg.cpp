// harvex-reg: reads and changes values of the registry store without SQL, over the same store
// and key names as the module.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include "platform/RegistryKey.h"

namespace {

// Turns one command line into one operation on a RegistryKey and an exit status. main takes the
// leading options, then the command and key name, checks how many words are left and hands them to
// Query, Set or Delete. Each of those opens its own RegistryKey and returns the status that main
// exits with. Data goes to stdout and messages go to stderr, so a script can read the output of a
// query alone.
const char* const kUsage =
    "Usage: harvex-reg [--store PATH] COMMAND ...\n"
    "Reads and changes values of the registry store the module uses: on Windows the system\n"
    "registry (its 32-bit view) unless HARVEX_REGISTRY_STORE names a store file, elsewhere\n"
    "registry.db beside this tool.\n"
    "\n"
    "  query KEY [VALUE]               print every value of KEY, one \"name<TAB>type<TAB>data\"\n"
    "                                  line each (type string or dword), or the data of VALUE\n"
    "  set KEY VALUE string|dword DATA write VALUE, making KEY when it is missing; a dword is a\n"
    "                                  decimal or 0x-hexadecimal number of 32 bits\n"
    "  delete KEY VALUE                remove VALUE from KEY\n"
    "  --store PATH                    use the store file PATH (on Windows, the private tree\n"
    "                                  that the file PATH names)\n"
    "  --help                          show this text\n"
    "\n"
    "KEY is a full key name, letter case ignored, such as\n"
    "  HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\n"
    "Example, to write the diagnostic log as plain text:\n"
    "  harvex-reg set 'HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi' lenc dword 0\n"
    "\n"
    "Exit status: 0 on success, 1 when the command failed, 2 on a usage error.\n";

int UsageError(const std::string& message)
{
    // Returns the status as well as printing, so a caller can leave with a single return
    // statement; Failure works the same way with status 1.
    std::cerr << "harvex-reg: " << message << "\nTry 'harvex-reg --help'.\n";
    return 2;
}

int Failure(const std::string& message)
{
    std::cerr << "harvex-reg: " << message << "\n";
    return 1;
}

// A 32-bit number as the registry keeps it: -2147483648 to 4294967295, or 0x0 to 0xFFFFFFFF.
bool ParseDWord(const std::string& text, int& value)
{
    // Both parses go through 64 bits so that a number too large for 32 bits is seen and refused
    // instead of being cut. value is written only on success.
    Poco::UInt64 unsignedValue = 0;
    Poco::Int64 signedValue = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        if (!Poco::NumberParser::tryParseHex64(text.substr(2), unsignedValue) || unsignedValue > UINT32_MAX)
            return false;
        // The bits are kept and the sign is not: 0xFFFFFFFF becomes -1 here, and DWordText turns
        // -1 back into 4294967295.
        value = static_cast<int>(static_cast<std::uint32_t>(unsignedValue));
        return true;
    }
    // Accepts the signed and the unsigned range together, so -1 and 4294967295 store the same 32
    // bits.
    if (!Poco::NumberParser::tryParse64(text, signedValue) || signedValue < INT32_MIN || signedValue > UINT32_MAX)
        return false;
    value = static_cast<int>(static_cast<std::uint32_t>(signedValue));
    return true;
}

// Shown unsigned, as the registry shows a dword.
std::string DWordText(int value)
{
    return std::to_string(static_cast<std::uint32_t>(value));
}

int Query(const std::string& keyName, const std::vector<std::string>& rest)
{
    RegistryKey key(keyName, true);
    if (rest.size() == 1)
    {
        const std::string& valueName = rest[0];
        for (const RegistryKey::Value& value : key.values())
        {
            // The value name is matched without regard to letter case, and the first match ends
            // the search.
            if (Poco::icompare(value.name, valueName) == 0)
            {
                std::cout << (value.type == RegistryKey::ValueType::String ? value.text : DWordText(value.number))
                          << "\n";
                return 0;
            }
        }
        return Failure("no value \"" + valueName + "\" in key " + keyName);
    }
    // Tells a missing key, which fails, from a key without values, which prints nothing and
    // returns 0.
    if (!key.exists())
        return Failure("no key " + keyName);
    for (const RegistryKey::Value& value : key.values())
    {
        if (value.type == RegistryKey::ValueType::String)
            std::cout << value.name << "\tstring\t" << value.text << "\n";
        else
            std::cout << value.name << "\tdword\t" << DWordText(value.number) << "\n";
    }
    return 0;
}

int Set(const std::string& keyName, const std::vector<std::string>& rest)
{
    const std::string& valueName = rest[0];
    const std::string type = Poco::toLower(rest[1]);
    const std::string& data = rest[2];
    // Type and number are checked before the key is opened below, so a mistyped command returns 2
    // without touching the store.
    if (type != "string" && type != "dword")
        return UsageError("unknown type \"" + rest[1] + "\" (string or dword)");
    int number = 0;
    if (type == "dword" && !ParseDWord(data, number))
        return UsageError("\"" + data + "\" is not a 32-bit number");
    RegistryKey key(keyName, false);
    if (type == "string")
        key.setString(valueName, data);
    else
        key.setInt(valueName, number);
    return 0;
}

int Delete(const std::string& keyName, const std::vector<std::string>& rest)
{
    RegistryKey key(keyName, false);
    // A value that was not there counts as a failure, so deleting the same value twice gives
    // status 1 the second time.
    if (!key.deleteValue(rest[0]))
        return Failure("no value \"" + rest[0] + "\" in key " + keyName);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t next = 0;
    // Options are read only before the command. In "set KEY v dword -1" the loop stops at "set",
    // so -1 reaches Set as data.
    while (next < args.size() && args[next].size() > 1 && args[next][0] == '-')
    {
        if (args[next] == "--help")
        {
            std::cout << kUsage;
            return 0;
        }
        if (args[next] == "--store")
        {
            if (next + 1 >= args.size() || args[next + 1].empty())
                return UsageError("--store needs a file name");
            // Has to happen before Query, Set or Delete constructs a RegistryKey.
            SetRegistryStorePath(args[next + 1]);
            next += 2;
            continue;
        }
        return UsageError("unknown option '" + args[next] + "'");
    }
    if (next >= args.size())
        return UsageError("no command given");
    const std::string command = args[next];
    if (next + 1 >= args.size())
        return UsageError("'" + command + "' needs a key");
    const std::string keyName = args[next + 1];
    // The check above guarantees at least next + 2 words, so the start is at most the end; "query
    // KEY" gives an empty rest.
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(next + 2), args.end());

    try
    {
        // Each branch checks the size of rest first, because the command functions index it
        // without looking.
        if (command == "query")
        {
            if (rest.size() > 1)
                return UsageError("query takes a key and at most one value name");
            return Query(keyName, rest);
        }
        if (command == "set")
        {
            if (rest.size() != 3)
                return UsageError("set takes a key, a value name, a type and the data");
            return Set(keyName, rest);
        }
        if (command == "delete")
        {
            if (rest.size() != 1)
                return UsageError("delete takes a key and a value name");
            return Delete(keyName, rest);
        }
        return UsageError("unknown command '" + command + "'");
    }
    catch (const Poco::Exception& e)
    {
        // Poco::Exception derives from std::exception, so it must be caught first; displayText
        // carries the message, where what() would give only the kind of exception.
        return Failure(e.displayText());
    }
    catch (const std::exception& e)
    {
        return Failure(e.what());
    }
}
