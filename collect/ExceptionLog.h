#pragma once
#include <cerrno>
#include <exception>
#include <string>

#include <Poco/Exception.h>

// The collector's exception-logging convention: every failure that must not leave an
// operation is logged at warning level with the operation's tag, naming the handler's line.
void LogCaughtException(const char* tag, int line, const Poco::Exception& error);
void LogCaughtException(const char* tag, int line, const std::exception& error, int errorCode);
void LogCaughtException(const char* tag, int line, int errorCode);

// Closes a try block with the three handlers; they share one line number.
#define COLLECT_CATCH_AND_LOG(tag)                                                    \
    catch (const Poco::Exception& pocoError)                                          \
    {                                                                                 \
        LogCaughtException(tag, __LINE__, pocoError);                                 \
    }                                                                                 \
    catch (const std::exception& stdError)                                            \
    {                                                                                 \
        const int errorCode = errno;                                                  \
        LogCaughtException(tag, __LINE__, stdError, errorCode);                       \
    }                                                                                 \
    catch (...)                                                                       \
    {                                                                                 \
        const int errorCode = errno;                                                  \
        LogCaughtException(tag, __LINE__, errorCode);                                 \
    }
