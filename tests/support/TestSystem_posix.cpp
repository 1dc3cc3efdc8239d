/*
 * Starts and ends child processes with fork, exec and signals, runs shell commands through a pipe,
 * and reads facts about processes from /proc. Start stores the child's id in the object, and the
 * id stays set until Kill or WaitExit has reaped the child and put it back to -1. Whichever of the
 * two reaps first takes the exit status; a later call gets -1, and Start may then be used again.
 * WaitExit falls back on Kill at its timeout, as the destructor does for a child not yet reaped.
 */
#include "support/TestSystem.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace testsupport {

const char* const kDiscardStderr = " 2>/dev/null";
const char* const kNullDevice = "/dev/null";
const char* const kShowFile = "cat";

std::string MakeTemporaryDirectory()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the string must be
    // writable and afterwards holds the real path.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/harvex-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

std::string ProgramFileName(const std::string& baseName)
{
    return baseName;
}

int RunShell(const std::string& commandLine, std::string* output)
{
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t got;
    // Read to the end even when no output is wanted, or a command that writes much could block on
    // a full pipe.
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

std::string ShellQuote(const std::string& argument)
{
    std::string quoted = "'";
    for (char c : argument)
    {
        // Within single quotes sh takes all but the quote itself literally, so a quote closes the
        // string, is escaped and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

CChildProcess::~CChildProcess()
{
    if (m_nId > 0)
        Kill();
}

void CChildProcess::Start(const Options& options)
{
    if (m_nId > 0)
        throw std::logic_error("process already running");
    std::vector<std::string> args = {options.program};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change until execv has used
    // them.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        if (!options.errorFile.empty())
        {
            const int fd = ::open(options.errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0)
            {
                ::dup2(fd, 2);
                ::close(fd);
            }
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
        {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        for (const auto& variable : options.environment)
            ::setenv(variable.first.c_str(), variable.second.c_str(), 1);
        // Runs with the redirections and environment already in place. execv returns only on
        // failure; _exit then skips the parent's exit handlers and copied stdio buffers, and the
        // failure shows as exit status 127, not as an exception from Start.
        if (options.inChild)
            options.inChild();
        ::execv(options.program.c_str(), argv.data());
        ::_exit(127);
    }
    m_nId = pid;
}

bool CChildProcess::RequestStop(int signal)
{
    // True means only that the signal was sent; the child must still be reaped.
    return m_nId > 0 && ::kill(static_cast<pid_t>(m_nId), signal) == 0;
}

int CChildProcess::Kill()
{
    if (m_nId <= 0)
        return -1;
    ::kill(static_cast<pid_t>(m_nId), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(m_nId), &status, 0);
    m_nId = -1;
    // A child that had already exited before the SIGKILL still yields its own status here.
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int CChildProcess::WaitExit(std::chrono::milliseconds timeout)
{
    if (m_nId <= 0)
        return -1;
    const pid_t pid = static_cast<pid_t>(m_nId);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs; the call that returns its pid also reaps
    // it and fills status.
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended)
    {
        Kill();
        return -1;
    }
    m_nId = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

long FindProcessByProgram(const std::string& program)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in /proc are process ids.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::error_code linkError;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        // The link's text is compared exactly, so program must be an absolute path without
        // symbolic links.
        if (!linkError && exe.string() == program)
            return std::atol(name.c_str());
    }
    return -1;
}

namespace {

int CountDirectoryEntries(const std::string& path)
{
    std::error_code error;
    std::filesystem::directory_iterator it(path, error);
    if (error)
        return -1;
    int count = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error))
    {
        if (error)
            return -1;
        ++count;
    }
    return count;
}

}  // namespace

int ProcessThreadCount(long pid)
{
    return CountDirectoryEntries("/proc/" + std::to_string(pid) + "/task");
}

int ProcessDescriptorCount(long pid)
{
    // When asked about the calling process, the count includes the descriptor that lists the
    // directory.
    return CountDirectoryEntries("/proc/" + std::to_string(pid) + "/fd");
}

}  // namespace testsupport
