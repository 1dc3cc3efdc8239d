#include "CommonUtil/LoggerImpl.h"

#include "CommonUtil/RegistryBaseKey.h"

#include <exception>
#include <memory>
#include <string>

#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/UnicodeConverter.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include "CommonUtil/LogEncode.h"
#include "CommonUtil/TextConvert.h"
#include "CommonUtil/PathHelpers.h"
#include "platform/FilePermissions.h"
#include "platform/NarrowFilePath.h"
#include "platform/NativePath.h"
#include "platform/RegistryKey.h"

namespace {

const char* const kLogPattern = "%D{%m/%d/%y %H:%M:%S,%Q} [%t] %-5p %c{2} - %m%n";
const char* const kEncodeValueName = "lenc";

// Wide text in the logging library's own text type: the text itself in a wide build of the
// library, the system code page in a narrow one (which writes its text to the file as it is).
inline void AssignLibraryText(std::wstring& out, const std::wstring& wide) { out = wide; }
inline void AssignLibraryText(std::string& out, const std::wstring& wide) { out = ToNarrowString(wide, 0); }

log4cplus::tstring LibraryText(const std::wstring& wide)
{
    log4cplus::tstring out;
    AssignLibraryText(out, wide);
    return out;
}

// The log file's name as the library opens it: a narrow build opens it through the system's
// narrow file API, which needs the form NarrowFileApiPath gives; a wide one takes the text.
inline void AssignLibraryPath(std::wstring& out, const std::string&, const std::wstring& wide) { out = wide; }
inline void AssignLibraryPath(std::string& out, const std::string& narrowApiPath, const std::wstring&)
{
    out = narrowApiPath;
}

log4cplus::tstring LibraryPath(const std::string& narrowApiPath, const std::wstring& wide)
{
    log4cplus::tstring out;
    AssignLibraryPath(out, narrowApiPath, wide);
    return out;
}

// Narrow text in the system code page; text that does not convert becomes empty.
log4cplus::tstring LibraryTextFromNarrow(const std::string& text)
{
    return LibraryText(ToWideString(text, 0));
}

// The rolling appender creates the file anew at every roll, with the process's umask; each
// time the file is made, or tightened, first so that other users can never write it.
class COwnerWritableRollingFileAppender : public log4cplus::RollingFileAppender
{
public:
    // `file` is the name the library opens, `modulePath` the same file's module path (they
    // differ where the narrow file API needs another form of it).
    COwnerWritableRollingFileAppender(const log4cplus::tstring& file, const std::string& modulePath,
                                      long maxFileSize, int maxBackupIndex)
        : log4cplus::RollingFileAppender(file, maxFileSize, maxBackupIndex, true, true), m_strModulePath(modulePath)
    {
    }

protected:
    void open(std::ios_base::openmode mode) override
    {
        if (PrepareOwnerWritableFile(m_strModulePath))
            log4cplus::RollingFileAppender::open(mode);
    }

private:
    const std::string m_strModulePath;
};

// The appender's code lives in this module, which the host may unload while the logging
// library stays loaded: the appender is taken off the root logger, and so destroyed, before.
struct CAppenderRelease
{
    log4cplus::SharedAppenderPtr appender;
    ~CAppenderRelease()
    {
        if (appender)
            log4cplus::Logger::getRoot().removeAppender(appender);
    }
};

// The facade has no caller to report to; the library's own diagnostics are the place.
// `what` is UTF-8 (it may hold a module path); where the library's text cannot hold a letter of
// it, the letters outside ASCII become "?" rather than the line being lost.
void ReportFailure(const char* operation, const char* what)
{
    const std::string text = std::string("LoggerImpl::") + operation + ": " + what;
    std::wstring wide;
    Poco::UnicodeConverter::convert(text, wide);
    log4cplus::tstring line = LibraryText(wide);
    if (line.empty())
    {
        std::string ascii = text;
        for (char& c : ascii)
        {
            if (static_cast<unsigned char>(c) >= 0x80)
                c = '?';
        }
        line = LibraryTextFromNarrow(ascii);
    }
    log4cplus::helpers::getLogLog().error(line);
}

// "lenc" 0 turns encoding off; anything else, including no store, no value or a value of
// the wrong type, keeps it on.
bool ReadEncodeFlag()
{
    try
    {
        RegistryKey key(kRegistryBaseKey, true);
        if (key.exists(kEncodeValueName) && key.getInt(kEncodeValueName) == 0)
            return false;
    }
    catch (const Poco::Exception&)
    {
    }
    catch (const std::exception&)
    {
    }
    return true;
}

std::string NarrowOrEmpty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

std::wstring WideOrEmpty(const wchar_t* text)
{
    return text != nullptr ? std::wstring(text) : std::wstring();
}

}  // namespace

void LoggerImpl::Init(const char* filePath, int rootLevel, long maxFileSize, int maxBackupIndex)
{
    if (m_bInitialised)
        return;
    m_bInitialised = true;

    m_bEncode = ReadEncodeFlag();

    try
    {
        std::wstring widePath;
        Poco::UnicodeConverter::convert(NativePath(NarrowOrEmpty(filePath)), widePath);

        // Missing directories are created by the appender itself, so a log directory that
        // vanished (or was never made) does not silence the log.
        // The appender's first open does not go through its override.
        const std::string nativePath = NativePath(NarrowOrEmpty(filePath));
        // "/" everywhere, and the system's own separator ("\\" on Windows).
        const std::size_t slash = nativePath.find_last_of(std::string("/") + Poco::Path::separator());
        if (slash != std::string::npos && slash > 0)
            EnsureDirectory(nativePath.substr(0, slash).c_str());
        // Without a name the library can open, it would write to another file or none; the
        // module goes on collecting without its log.
        const std::string narrowApiPath = NarrowFileApiPath(nativePath);
        if (narrowApiPath.empty())
        {
            ReportFailure("Init", ("the log file has no name the logging library can open, no log is written: " +
                                   nativePath).c_str());
            return;
        }
        if (!PrepareOwnerWritableFile(nativePath))
        {
            ReportFailure("Init", ("the log file cannot be made a private regular file: " + nativePath).c_str());
            return;
        }
        log4cplus::SharedAppenderPtr appender(new COwnerWritableRollingFileAppender(
            LibraryPath(narrowApiPath, widePath), nativePath, maxFileSize, maxBackupIndex));
        appender->setLayout(std::unique_ptr<log4cplus::Layout>(
            new log4cplus::PatternLayout(LibraryTextFromNarrow(kLogPattern))));

        log4cplus::Logger root = log4cplus::Logger::getRoot();
        root.setLogLevel(rootLevel);
        root.addAppender(appender);
        static CAppenderRelease release;
        release.appender = appender;
    }
    catch (const std::exception& e)
    {
        ReportFailure("Init", e.what());
    }
}

void LoggerImpl::Log(const char* tag, const char* message, int level)
{
    try
    {
        const std::string narrowTag = NarrowOrEmpty(tag);
        if (!log4cplus::Logger::getInstance(LibraryTextFromNarrow(narrowTag)).isEnabledFor(level))
            return;

        log4cplus::tstring outMessage;
        log4cplus::tstring loggerName;
        if (m_bEncode)
        {
            outMessage = LibraryTextFromNarrow(std::string(kLogMessagePrefix) + EncodeLogText(NarrowOrEmpty(message)));
            loggerName = LibraryTextFromNarrow(std::string(kLogNamePrefix) + EncodeLogText(narrowTag));
        }
        else
        {
            outMessage = LibraryTextFromNarrow(NarrowOrEmpty(message));
            loggerName = LibraryTextFromNarrow(narrowTag);
        }
        log4cplus::Logger::getInstance(loggerName).forcedLog(level, outMessage, __FILE__, __LINE__, __func__);
    }
    catch (const std::exception& e)
    {
        ReportFailure("Log", e.what());
    }
}

void LoggerImpl::LogW(const wchar_t* tag, const wchar_t* message, int level)
{
    try
    {
        log4cplus::Logger logger = log4cplus::Logger::getInstance(LibraryText(WideOrEmpty(tag)));
        if (!logger.isEnabledFor(level))
            return;
        logger.forcedLog(level, LibraryText(WideOrEmpty(message)), __FILE__, __LINE__, __func__);
    }
    catch (const std::exception& e)
    {
        ReportFailure("LogW", e.what());
    }
}
