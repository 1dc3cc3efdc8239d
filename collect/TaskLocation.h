#pragma once
#include <string>

// Where a task's files and stored state are. The module builds paths with "\" and appends the
// task's names directly (FilePath begins and ends with a separator); the collector and the
// tools that look at a task all find its places here.

// The product's log folder: host + "\log\" + FileName + "\".
std::string TaskLogDirectory(const std::string& hostDirectory, const std::string& fileName);
// The data directory: host + FilePath.
std::string TaskDataDirectory(const std::string& hostDirectory, const std::string& filePath);
// The task's registry key: the module's base key followed directly by RegistryLocation.
std::string TaskKeyName(const std::string& registryLocation);
// The file naming what holds a task back ("<reason>\t<since, seconds since 1970>" a line each),
// kept by the task's collector while something does, for harvex-status.
std::string TaskHoldFile(const std::string& hostDirectory, const std::string& reportDataType);
