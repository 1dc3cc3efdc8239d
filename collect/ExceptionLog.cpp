/*
 * Turns a caught exception into one warning line: the operation's tag, a fixed source name and the
 * handler's line, then whatever detail the chosen overload has.
 */
#include "collect/ExceptionLog.h"

#include "CommonUtil/Log.h"

namespace {

// Source name every collector failure line carries.
const char* const kSourceName = "CollectTesselLog";

std::string Head(int line)
{
    return std::string("Exception happened in file: ") + kSourceName + ", line: " + std::to_string(line);
}

}  // namespace

void LogCaughtException(const char* tag, int line, const Poco::Exception& error)
{
    LogLine(tag, Head(line) + ", message: " + error.message() + ", what: " + error.what(), LOG_LEVEL_WARN);
}

// The handler passes errno in, saved beforehand, because building the text here may change it.
void LogCaughtException(const char* tag, int line, const std::exception& error, int errorCode)
{
    LogLine(tag, Head(line) + ", what: " + error.what() + ", error code: " + std::to_string(errorCode),
            LOG_LEVEL_WARN);
}

void LogCaughtException(const char* tag, int line, int errorCode)
{
    LogLine(tag, Head(line) + ", error code: " + std::to_string(errorCode), LOG_LEVEL_WARN);
}
