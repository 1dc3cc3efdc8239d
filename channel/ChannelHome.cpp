#include "channel/ChannelHome.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <dlfcn.h>
#include <sys/stat.h>

std::string FindChannelHome()
{
    Dl_info info = {};
    // Any function of this library names the library's own file.
    if (::dladdr(reinterpret_cast<void*>(&FindChannelHome), &info) == 0 || info.dli_fname == nullptr)
        return std::string();

    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
    // A relative load path would change meaning with the working directory.
    char resolved[PATH_MAX];
    if (::realpath(directory.c_str(), resolved) != nullptr)
        directory = resolved;
    if (directory != "/")
        directory += '/';
    return directory + "tavrix";
}

namespace {

bool MakeDirectory(const std::string& path, std::string& error)
{
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
    {
        struct stat info = {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return true;
        error = path + " exists and is not a directory";
        return false;
    }
    error = "cannot create " + path + ": " + std::generic_category().message(errno);
    return false;
}

}  // namespace

bool MakeChannelHome(const std::string& home, std::string& error)
{
    if (home.empty())
    {
        error = "the channel library cannot find its own file";
        return false;
    }
    return MakeDirectory(home, error) && MakeDirectory(home + "/out", error);
}

std::string PolicyFilePath(const std::string& home)
{
    return home + "/policy.json";
}

std::string ChannelLogPath(const std::string& home)
{
    return home + "/channel.log";
}

std::string RecordsPath(const std::string& home)
{
    return home + "/out/records.log";
}

std::string StatesPath(const std::string& home)
{
    return home + "/out/state.log";
}

std::string DeliveredPolicyPath(const std::string& home)
{
    return home + "/out/policy.delivered.json";
}
