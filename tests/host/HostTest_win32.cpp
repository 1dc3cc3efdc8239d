// The host as a Windows program: one host per directory, a crash by TerminateProcess, the
// console's Ctrl+C and Ctrl+Break, and the host as a service of the service manager.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/HostUnderTest.h"
#include "support/TaskSetup.h"
#include "support/TestSystem.h"

using namespace testsupport;

namespace {

std::wstring Wide(const std::string& text)
{
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    if (needed > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), needed);
    return wide;
}

std::string WindowsPath(std::string path)
{
    for (char& c : path)
        c = c == '/' ? '\\' : c;
    return path;
}

// A line the collector accepts: at least 14 fields.
std::string ProductLine(const std::string& mark)
{
    std::string line = mark;
    for (int i = 1; i < 14; ++i)
        line += ",f" + std::to_string(i);
    return line + "\n";
}

// One task over log/<name>/current.log whose records are "<name>|<first field>", under a key of
// its own: the registry of the test's Wine prefix is one for every test that runs at once.
TaskSetup OwnTask(const std::string& name)
{
    TaskSetup setup = MakeTask(name, "");
    setup.index = "0";
    setup.registryLocation = "\\" + name + "-" + std::to_string(::GetCurrentProcessId());
    return setup;
}

std::size_t CountRecords(const CHostUnderTest& host, const std::string& record)
{
    std::size_t count = 0;
    for (const std::string& line : host.RecordLines())
        count += line == record ? 1 : 0;
    return count;
}

class CServiceHandle
{
public:
    explicit CServiceHandle(SC_HANDLE handle) : m_hHandle(handle) {}
    ~CServiceHandle()
    {
        if (m_hHandle != nullptr)
            ::CloseServiceHandle(m_hHandle);
    }
    CServiceHandle(const CServiceHandle&) = delete;
    CServiceHandle& operator=(const CServiceHandle&) = delete;
    SC_HANDLE get() const { return m_hHandle; }

private:
    SC_HANDLE m_hHandle;
};

SERVICE_STATUS QueryStatus(SC_HANDLE service)
{
    SERVICE_STATUS status{};
    ::QueryServiceStatus(service, &status);
    return status;
}

}  // namespace

TEST(HostWindows, SecondHostIsRefusedAndAKilledHostLeavesNothingBehind)
{
    CHostUnderTest host(true);
    const TaskSetup setup = OwnTask("fw");
    MakeDirectories(host.file("log/fw"));
    WriteFile(host.file("log/fw/current.log"), ProductLine("one"));
    StartCollecting(host, {setup});
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|one") == 1; }, std::chrono::seconds(30)));

    // A second host in the same directory gives up before it loads anything.
    CChildProcess second;
    CChildProcess::Options options;
    options.program = host.program("harvex-host");
    options.errorFile = host.file("second.err");
    second.Start(options);
    EXPECT_EQ(second.WaitExit(std::chrono::seconds(30)), 3);
    const std::string errors = ReadFile(host.file("second.err"));
    EXPECT_NE(errors.find("another host (pid " + std::to_string(host.Pid()) + ")"), std::string::npos) << errors;

    // TerminateProcess gives the module no chance to stop: nothing is lost, the next host goes on
    // from the last saved cursor (lines read since then may come again, as after any crash).
    AppendFile(host.file("log/fw/current.log"), ProductLine("two"));
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|two") == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(host.Kill(), kKilledStatus);
    AppendFile(host.file("log/fw/current.log"), ProductLine("three"));
    host.Start();
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|three") == 1; }, std::chrono::seconds(30)))
        << ReadFile(host.file("host.err"));
    EXPECT_EQ(host.Stop(), 0);
    const std::vector<std::string> records = host.RecordLines();
    std::string delivered;
    for (const std::string& line : records)
        delivered += line + "\n";
    EXPECT_GE(CountRecords(host, "fw|one"), 1u) << delivered;
    EXPECT_GE(CountRecords(host, "fw|two"), 1u) << delivered;
    EXPECT_EQ(records.back(), "fw|three") << delivered;
    EXPECT_LE(records.size(), 5u) << delivered;
}

// Ctrl+C and Ctrl+Break reach a host only through a console it shares with the test: without
// one (a test run without a terminal under Wine has none) the test says so and is skipped;
// ctest runs it once more under a terminal.
TEST(HostWindows, ConsoleControlEventsStopTheModuleAndTheHostExitsZero)
{
    if (::GetConsoleWindow() == nullptr)
        GTEST_SKIP() << "no console to carry Ctrl+C and Ctrl+Break";
    // The events go to every process of the console that listens: this one does not.
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    struct Row
    {
        const char* name;
        DWORD event;
    };
    for (const Row& row : {Row{"Ctrl+C", CTRL_C_EVENT}, Row{"Ctrl+Break", CTRL_BREAK_EVENT}})
    {
        SCOPED_TRACE(row.name);
        CHostUnderTest host(true);
        const TaskSetup setup = OwnTask("fw");
        MakeDirectories(host.file("log/fw"));
        WriteFile(host.file("log/fw/current.log"), ProductLine("one"));
        StartCollecting(host, {setup});
        ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "fw|one") == 1; }, std::chrono::seconds(30)));
        if (!::GenerateConsoleCtrlEvent(row.event, static_cast<DWORD>(host.Pid())))
        {
            const DWORD error = ::GetLastError();
            host.Stop();
            // Wine 8 carries Ctrl+C to a process group but refuses Ctrl+Break.
            std::printf("%s cannot be sent to the host's process group here (error %lu)\n", row.name, error);
            continue;
        }
        EXPECT_EQ(host.WaitExit(std::chrono::seconds(30)), 0);
        EXPECT_TRUE(host.LogContains("service stopped: collectors ended, channel released."));
    }
}

// The host registered as a service of the service manager, under a name of this test's own:
// started, it collects; stopped, it reports STOPPED with exit code 0 after the module stopped.
TEST(HostWindows, RunsAsAServiceOfTheServiceManager)
{
    CServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_NE(manager.get(), nullptr) << "no service manager (error " << ::GetLastError() << ")";

    CHostUnderTest host(true);
    const TaskSetup setup = OwnTask("svc");
    MakeDirectories(host.file("log/svc"));
    WriteFile(host.file("log/svc/current.log"), ProductLine("one"));
    host.DropPolicy(1, 1, PolicyContent({setup}));

    const std::wstring name = L"HarvexTest-" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring command = L"\"" + Wide(WindowsPath(host.program("harvex-host"))) + L"\" --service";
    CServiceHandle service(::CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                            command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(service.get(), nullptr) << "cannot create the service (error " << ::GetLastError() << ")";
    struct CDeleteAtEnd
    {
        SC_HANDLE service;
        ~CDeleteAtEnd()
        {
            SERVICE_STATUS status{};
            ::ControlService(service, SERVICE_CONTROL_STOP, &status);
            ::DeleteService(service);
        }
    } deleteAtEnd{service.get()};

    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << "error " << ::GetLastError();
    ASSERT_TRUE(WaitFor([&] { return QueryStatus(service.get()).dwCurrentState == SERVICE_RUNNING; },
                        std::chrono::seconds(30)))
        << "state " << QueryStatus(service.get()).dwCurrentState;
    EXPECT_TRUE(QueryStatus(service.get()).dwControlsAccepted & SERVICE_ACCEPT_STOP);
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "svc|one") == 1; }, std::chrono::seconds(30)))
        << ReadFile(host.file("host.err"));
    AppendFile(host.file("log/svc/current.log"), ProductLine("two"));
    ASSERT_TRUE(WaitFor([&] { return CountRecords(host, "svc|two") == 1; }, std::chrono::seconds(30)));

    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << "error " << ::GetLastError();
    ASSERT_TRUE(WaitFor([&] { return QueryStatus(service.get()).dwCurrentState == SERVICE_STOPPED; },
                        std::chrono::seconds(30)))
        << "state " << QueryStatus(service.get()).dwCurrentState;
    const SERVICE_STATUS stopped = QueryStatus(service.get());
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
    EXPECT_TRUE(host.LogContains("service stopped: collectors ended, channel released."));
    EXPECT_EQ(host.RecordLines().size(), 2u);
}

// The usage names the service's registration.
TEST(HostWindows, UsageShowsHowToRegisterTheService)
{
    std::string output;
    EXPECT_EQ(RunShell(ShellQuote(WindowsPath(BinDir() + "/" + ProgramFileName("harvex-host"))) + " --help", &output),
              0);
    EXPECT_NE(output.find("usage: harvex-host"), std::string::npos) << output;
    EXPECT_NE(output.find("sc create Harvex binPath= "), std::string::npos) << output;
    EXPECT_NE(output.find("--service"), std::string::npos) << output;
}
