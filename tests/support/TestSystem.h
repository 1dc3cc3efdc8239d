#pragma once
// What the test support needs of the operating system, one small file per system.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Makes a fresh, empty directory under the system's temporary directory and returns its path,
// written with "/" separators. Throws std::runtime_error on failure.
std::string MakeTemporaryDirectory();

// The file name of a program of the build ("harvex-host" -> "harvex-host.exe" on Windows).
std::string ProgramFileName(const std::string& baseName);

// Runs a command line through the system's shell (sh on POSIX, cmd on Windows); returns its exit
// status (128 + signal when a signal ended it, -1 when it could not be run) and appends what it
// wrote on standard output to `output` (on Windows with the CR of each CR LF dropped: programs
// there write text lines that way).
int RunShell(const std::string& commandLine, std::string* output);

// Quotes one argument for RunShell's shell.
std::string ShellQuote(const std::string& argument);

// The redirection that throws a command's standard error away (" 2>/dev/null", " 2>nul").
extern const char* const kDiscardStderr;
// The null device as the shell names it, and its command that writes a file to standard output.
extern const char* const kNullDevice;
extern const char* const kShowFile;

// The exit status that Kill() gives a process, the same on every system.
constexpr int kKilledStatus = 128 + 9;

// A child process the test started.
class CChildProcess
{
public:
    struct Options
    {
        std::string program;
        std::vector<std::string> arguments;
        // Standard error is appended to this file (nothing when empty); standard input and
        // output are the null device.
        std::string errorFile;
        // Set in the child's environment, beside what this process has.
        std::vector<std::pair<std::string, std::string>> environment;
        // Runs in the new process before it becomes the program (POSIX only: resource
        // limits, user id); Start throws std::logic_error where the system cannot do it.
        std::function<void()> inChild;
    };

    CChildProcess() = default;
    // Kills the process if it still runs.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Throws std::runtime_error when the process cannot be started.
    void Start(const Options& options);
    bool Running() const { return m_nId > 0; }
    // The process id; -1 when none runs.
    long Id() const { return m_nId; }

    // Asks the process to end in order: on POSIX the signal given, on Windows the named event
    // "harvex-host-stop-<pid>" set and a Ctrl+Break sent to the process group it was started in
    // (which needs a console the two share). False when no request could be sent.
    bool RequestStop(int signal);
    // Ends the process at once (SIGKILL, TerminateProcess) and waits for it: kKilledStatus.
    int Kill();
    // Waits for the end; its exit status (128 + signal when a signal ended it), or -1 when it
    // had not ended in `timeout` (it is then killed).
    int WaitExit(std::chrono::milliseconds timeout);

private:
    long m_nId = -1;
    std::intptr_t m_hProcess = 0;
    std::intptr_t m_hStopEvent = 0;
};

// The id of a running process whose executable is `program`; -1 when none runs.
long FindProcessByProgram(const std::string& program);
// The number of threads and of open descriptors (handles on Windows) of a process; -1 when it
// is gone or the system cannot say.
int ProcessThreadCount(long pid);
int ProcessDescriptorCount(long pid);

}  // namespace testsupport
