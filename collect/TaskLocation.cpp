/*
 * Joins a task's directories, key name and hold file from the host directory and the task's own
 * settings by plain concatenation; nothing is checked or created, so the separators must already
 * be in the literals or the settings.
 */
#include "collect/TaskLocation.h"

#include "CommonUtil/RegistryBaseKey.h"
#include "collect/UrlEncoder.h"

std::string TaskLogDirectory(const std::string& hostDirectory, const std::string& fileName)
{
    return hostDirectory + "\\log\\" + fileName + "\\";
}

std::string TaskDataDirectory(const std::string& hostDirectory, const std::string& filePath)
{
    return hostDirectory + filePath;
}

std::string TaskKeyName(const std::string& registryLocation)
{
    return std::string(kRegistryBaseKey) + registryLocation;
}

std::string TaskHoldFile(const std::string& hostDirectory, const std::string& reportDataType)
{
    // Percent-encoded, the record type is one plain file name whatever it holds.
    return hostDirectory + "\\state\\held\\" + UrlEncode(reportDataType);
}
