#pragma once

// The diagnostic log as every part of the module sees it. The order of the virtual
// operations is fixed: callers reach the object through the exported GetLoggerSingleton.
class ILogger
{
public:
    virtual ~ILogger() {}
    // Sets up the log file (UTF-8 path), the root level, the size limit and the backup count.
    // Only the first call has an effect.
    virtual void Init(const char* filePath, int rootLevel, long maxFileSize, int maxBackupIndex) = 0;
    // Writes one line: tag and message in the system code page, level a log4cplus level number.
    virtual void Log(const char* tag, const char* message, int level) = 0;
    // The same for wide text; never encoded.
    virtual void LogW(const wchar_t* tag, const wchar_t* message, int level) = 0;
};
