/*
 * Finds the channel's home from the library's own location, creates its folders and derives the
 * file paths inside it by plain concatenation.
 */
#include "channel/ChannelHome.h"

#include "platform/ChannelFile.h"
#include "platform/LibraryPath.h"

std::string FindChannelHome()
{
    // Any function of this library names the library's own file.
    const std::string directory = LibraryDirectoryOf(reinterpret_cast<const void*>(&FindChannelHome));
    // An empty directory has to stay empty, or the result would be a relative "tavrix" that
    // MakeChannelHome could not refuse. No separator is added, so the directory must end in one.
    return directory.empty() ? std::string() : directory + "tavrix";
}

bool MakeChannelHome(const std::string& home, std::string& error)
{
    if (home.empty())
    {
        error = "the channel library cannot find its own file";
        return false;
    }
    return MakeChannelDirectory(home, error) && MakeChannelDirectory(home + "/out", error);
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
