#include "support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>

#include <Poco/File.h>

#include "CommonUtil/Log.h"
#include "platform/ExecutablePath.h"
#include "platform/RegistryKey.h"

namespace testsupport {

std::unique_ptr<char[]> CopyWithNoiseAfter(const std::string& text, std::size_t readable, std::mt19937& noise)
{
    std::unique_ptr<char[]> block(new char[text.size() + readable]);
    std::copy(text.begin(), text.end(), block.get());
    for (std::size_t i = 0; i < readable; ++i)
        block[text.size() + i] = static_cast<char>(noise());
    return block;
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/harvex-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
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
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void MakeSocketEntry(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0)
        throw std::runtime_error("socket failed");
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::close(sock);
    if (bound != 0)
        throw std::runtime_error("bind failed for " + path);
}

bool ReturnsWithoutAFifoWriter(const std::string& fifo, const std::function<void()>& body)
{
    std::atomic<bool> done{false};
    std::atomic<bool> released{false};
    std::thread guard([&] {
        if (WaitFor([&] { return done.load(); }, std::chrono::seconds(5)))
            return;
        // Someone waits on the read end, so a writer opens at once and lets the open go on.
        released = true;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    });
    try
    {
        body();
    }
    catch (...)
    {
        done = true;
        guard.join();
        throw;
    }
    done = true;
    guard.join();
    return !released;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void AppendFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << content;
    if (!out)
        throw std::runtime_error("cannot append to " + path);
}

void MakeDirectories(const std::string& path)
{
    Poco::File(path).createDirectories();
}

void SetLastWriteTime(const std::string& path, std::int64_t utcSeconds)
{
    struct utimbuf times;
    times.actime = static_cast<time_t>(utcSeconds);
    times.modtime = static_cast<time_t>(utcSeconds);
    if (::utime(path.c_str(), &times) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

std::string BinDir()
{
    return HARVEX_BIN_DIR;
}

std::string FixtureDir()
{
    return HARVEX_FIXTURE_DIR;
}

void CopyFile(const std::string& from, const std::string& to)
{
    Poco::File(from).copyTo(to);
}

int RunCommand(const std::string& command, std::string* output, bool withStderr)
{
    const std::string full = withStderr ? command + " 2>&1" : command;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        if (output != nullptr)
            output->append(buffer, got);
    }
    const int status = ::pclose(pipe);
    if (status == -1)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

CapturedLog::CapturedLog() : m_previous(g_pLogger)
{
    g_pLogger = this;
}

CapturedLog::~CapturedLog()
{
    g_pLogger = m_previous;
}

void CapturedLog::Log(const char* tag, const char* message, int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
    for (const Line& line : Lines())
    {
        if (line.message.find(text) != std::string::npos && (tag.empty() || line.tag == tag))
            found.push_back(line);
    }
    return found;
}

}  // namespace testsupport
