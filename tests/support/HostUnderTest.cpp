#include "support/HostUnderTest.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CommonUtil/LogEncode.h"
#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/RegistryBaseKey.h"
#include "platform/RegistryKey.h"

namespace testsupport {

CHostUnderTest::CHostUnderTest(bool withChannel, const std::string& name)
    : m_strPath(name.empty() ? m_dir.path() : m_dir.file(name))
{
    if (!name.empty())
        MakeDirectories(m_strPath);
    CopyFile(BinDir() + "/harvex-host", file("harvex-host"));
    CopyFile(BinDir() + "/libHarvexDLL.so", file("libHarvexDLL.so"));
    if (withChannel)
        CopyFile(BinDir() + "/libtavrix.so", file("libtavrix.so"));
}

CHostUnderTest::~CHostUnderTest()
{
    if (m_pid > 0)
    {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

void CHostUnderTest::Start(const std::vector<std::string>& arguments, const std::function<void()>& inChild)
{
    if (m_pid > 0)
        throw std::logic_error("host already running");
    const std::string program = file("harvex-host");
    const std::string errors = file("host.err");
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0)
        {
            ::dup2(fd, 2);
            ::close(fd);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0)
        {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        if (inChild)
            inChild();
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    m_pid = pid;
}

int CHostUnderTest::WaitExit(std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeout);
    if (!ended)
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return -1;
    }
    m_pid = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

int CHostUnderTest::Stop(int signal, std::chrono::milliseconds timeout)
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    return WaitExit(timeout);
}

void CHostUnderTest::DropPolicy(int id, int version, const std::string& contentJson)
{
    MakeDirectories(file("tavrix"));
    const std::string temporary = file("tavrix/policy.json.tmp");
    WriteFile(temporary, "{\"id\": " + std::to_string(id) + ", \"version\": " + std::to_string(version) +
                             ", \"content\": " + contentJson + "}\n");
    if (std::rename(temporary.c_str(), file("tavrix/policy.json").c_str()) != 0)
        throw std::runtime_error("cannot place the policy");
}

std::vector<std::string> CHostUnderTest::LogLines() const
{
    std::vector<std::string> lines;
    for (const std::string& line : ReadLines(file("log/Harvex.log")))
        lines.push_back(DecodeLogLine(line));
    return lines;
}

bool CHostUnderTest::LogContains(const std::string& text) const
{
    for (const std::string& line : LogLines())
    {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::vector<std::string> CHostUnderTest::StateLines() const
{
    return ReadLines(file("tavrix/out/state.log"));
}

std::vector<std::string> CHostUnderTest::RecordLines() const
{
    return ReadLines(file("tavrix/out/records.log"));
}

void CHostUnderTest::SetBaseKeyDWord(const std::string& name, int value)
{
    const std::string previous = RegistryStorePath();
    SetRegistryStorePath(file("registry.db"));
    RegistryKey(kRegistryBaseKey, false).setInt(name, value);
    SetRegistryStorePath(previous);
}

pid_t HostPid(const CHostUnderTest& host)
{
    // The host directory is a fresh temporary one, so its executable's path names one process.
    const std::string program = host.file("harvex-host");
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::error_code linkError;
        const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
        if (!linkError && exe.string() == program)
            return static_cast<pid_t>(std::atoi(name.c_str()));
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

int ThreadCount(pid_t pid)
{
    return CountDirectoryEntries("/proc/" + std::to_string(pid) + "/task");
}

int DescriptorCount(pid_t pid)
{
    return CountDirectoryEntries("/proc/" + std::to_string(pid) + "/fd");
}

}  // namespace testsupport
