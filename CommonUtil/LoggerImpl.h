#pragma once
#include "CommonUtil/ILogger.h"

// The diagnostic log over log4cplus: one size-rolled file, a fixed line layout and, unless the
// registry value "lenc" is 0, tags and messages encoded (see LogEncode.h).
class LoggerImpl : public ILogger
{
public:
    LoggerImpl() = default;
    ~LoggerImpl() override = default;

    void Init(const char* filePath, int rootLevel, long maxFileSize, int maxBackupIndex) override;
    void Log(const char* tag, const char* message, int level) override;
    void LogW(const wchar_t* tag, const wchar_t* message, int level) override;

    bool IsEncoding() const { return m_bEncode; }

private:
    bool m_bInitialised = false;
    bool m_bEncode = true;
};

