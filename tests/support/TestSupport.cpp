/*
 * Supplies the tests with temporary directories, file reading and writing, timed waiting, shell
 * commands and log capture, mostly as thin layers over POCO and the standard library. Reading goes
 * through ReadFile, which turns a file that cannot be opened into empty text, while writing goes
 * through WriteWith, which throws instead. ScopedHostDirectory and CapturedLog change process-wide
 * state in their constructors and set it again in their destructors, so their lifetimes should
 * nest and not overlap.
 */
#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <ctime>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Timestamp.h>

#include "CommonUtil/Log.h"
#include "platform/ExecutablePath.h"
#include "platform/RegistryKey.h"

namespace testsupport {

// No terminating NUL is added: the noise starts right after the text and may hold any byte value.
// With readable at 0 the block ends exactly where the text does.
std::unique_ptr<char[]> CopyWithNoiseAfter(const std::string& text, std::size_t readable, std::mt19937& noise)
{
    std::unique_ptr<char[]> block(new char[text.size() + readable]);
    std::copy(text.begin(), text.end(), block.get());
    for (std::size_t i = 0; i < readable; ++i)
        block[text.size() + i] = static_cast<char>(noise());
    return block;
}

TempDir::TempDir() : m_path(MakeTemporaryDirectory())
{
}

TempDir::~TempDir()
{
    // An exception leaving a destructor would end the whole test program, so a directory that
    // cannot be removed is left behind.
    try
    {
        Poco::File(m_path).remove(true);
    }
    catch (...)
    {
    }
}

ScopedHostDirectory::ScopedHostDirectory()
{
    SetExecutablePathForTesting(m_dir.file("harvex-host"));
    SetRegistryStorePath(m_dir.file("registry.db"));
}

// This body runs before the member m_dir is destroyed, so both paths are changed while the
// directory still exists.
ScopedHostDirectory::~ScopedHostDirectory()
{
    SetExecutablePathForTesting("");
    SetRegistryStorePath("");
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        // Tested before the deadline, so a zero timeout still gets one try, and a condition that
        // came true during the last sleep still counts.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ReadFile(const std::string& path)
{
    // POCO's streams take UTF-8 names on every system; a missing file reads as empty.
    try
    {
        Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
        std::ostringstream content;
        // For an empty file this sets the fail bit on content, which does no harm: str() still
        // returns empty text.
        content << in.rdbuf();
        return content.str();
    }
    catch (const Poco::Exception&)
    {
        return std::string();
    }
}

// Splits at line feeds only, so a "\r" stays on its line. A last line without a line feed is
// included, and a final line feed adds no empty line.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string ReadRecords(const std::string& path)
{
    std::string text = ReadFile(path);
    const std::string length = ReadFile(path + ".length");
    std::uint64_t accepted = 0;
    // Only a length file of exactly 8 bytes is used, read in the machine's own byte order. Any
    // other size, or no such file, leads to the search for a NUL.
    if (length.size() == sizeof accepted)
    {
        std::memcpy(&accepted, length.data(), sizeof accepted);
        // The length is read after the text, so it may already be larger; the text is then
        // returned as it was read.
        if (accepted < text.size())
            text.resize(static_cast<std::size_t>(accepted));
        return text;
    }
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

// Unlike CRecordScanner, this also returns a last record that has no line feed yet.
std::vector<std::string> ReadRecordLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadRecords(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> ReadTextLines(const std::string& path)
{
    std::vector<std::string> lines = ReadLines(path);
    for (std::string& line : lines)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    return lines;
}

namespace {

void WriteWith(const std::string& path, const std::string& content, std::ios::openmode mode, const char* what)
{
    try
    {
        Poco::FileOutputStream out(path, std::ios::out | std::ios::binary | mode);
        out << content;
        // Closing flushes the buffer, so the check has to come afterwards to notice a write that
        // fails only then.
        out.close();
        if (out.good())
            return;
    }
    catch (const Poco::Exception&)
    {
    }
    // Reached both by a stream in a bad state and by a POCO exception, so callers have a single
    // exception type to expect.
    throw std::runtime_error(std::string("cannot ") + what + " " + path);
}

}  // namespace

void WriteFile(const std::string& path, const std::string& content)
{
    WriteWith(path, content, std::ios::trunc, "write");
}

void AppendFile(const std::string& path, const std::string& content)
{
    WriteWith(path, content, std::ios::app, "append to");
}

void MakeDirectories(const std::string& path)
{
    Poco::File(path).createDirectories();
}

bool DirectoryExists(const std::string& path)
{
    try
    {
        Poco::File entry(path);
        return entry.exists() && entry.isDirectory();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Only a missing path is ignored; other errors, such as a refused removal, reach the caller.
void RemoveAll(const std::string& path)
{
    try
    {
        Poco::File(path).remove(true);
    }
    catch (const Poco::FileNotFoundException&)
    {
    }
}

// POCO timestamps count microseconds, so 2 seconds are passed on as 2000000.
void SetLastWriteTime(const std::string& path, std::int64_t utcSeconds)
{
    try
    {
        // Not through time_t, which is 32 bits wide on 32-bit Windows.
        Poco::File(path).setLastModified(
            Poco::Timestamp(static_cast<Poco::Timestamp::TimeVal>(utcSeconds) * Poco::Timestamp::resolution()));
    }
    catch (const Poco::Exception&)
    {
        throw std::runtime_error("cannot set the time of " + path);
    }
}

std::string BinDir()
{
    return HARVEX_BIN_DIR;
}

std::string FixtureDir()
{
    return HARVEX_FIXTURE_DIR;
}

void CopyFileTo(const std::string& from, const std::string& to)
{
    Poco::File(from).copyTo(to);
}

int RunCommand(const std::string& command, std::string* output, bool withStderr)
{
    // The redirection is put after the whole text, so in a command such as "a; b" it applies to b
    // alone.
    return RunShell(withStderr ? command + " 2>&1" : command, output);
}

CapturedLog::CapturedLog() : m_previous(g_pLogger)
{
    g_pLogger = this;
}

// Puts back the logger found at construction, so nested captures must end in reverse order;
// otherwise g_pLogger could point to one already destroyed.
CapturedLog::~CapturedLog()
{
    g_pLogger = m_previous;
}

void CapturedLog::Log(const char* tag, const char* message, int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A null tag or message is stored as empty text, since building a std::string from a null
    // pointer is undefined.
    m_lines.push_back({tag != nullptr ? tag : "", message != nullptr ? message : "", level});
}

std::vector<CapturedLog::Line> CapturedLog::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<CapturedLog::Line> CapturedLog::Find(const std::string& text, const std::string& tag) const
{
    std::vector<Line> found;
    // Searches the copy that Lines() returns, so logging threads are not held up. Taking the lock
    // here as well would deadlock, because std::mutex is not recursive.
    for (const Line& line : Lines())
    {
        if (line.message.find(text) != std::string::npos && (tag.empty() || line.tag == tag))
            found.push_back(line);
    }
    return found;
}

}  // namespace testsupport
