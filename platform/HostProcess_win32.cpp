#include "platform/HostProcess.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/WideText_win32.h"

namespace {

const wchar_t* const kServiceName = L"Harvex";
// How long the service manager is told to wait for each step of the start and the stop.
constexpr DWORD kServiceWaitHintMs = 30000;
// How long a console that is being closed is held open for the module's stop (the system ends
// the process some seconds after the close whatever the handler does).
constexpr DWORD kConsoleCloseWaitMs = 4500;

// The two events between whoever asks for the stop (a console handler, the service manager's
// handler; both run on threads of their own) and the host's main thread.
HANDLE g_hStopRequested = nullptr;
HANDLE g_hStopDone = nullptr;

void MakeStopEvents()
{
    g_hStopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hStopDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BOOL WINAPI OnConsoleControl(DWORD event)
{
    switch (event)
    {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::SetEvent(g_hStopRequested);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends as soon as this returns: hold it until the module has stopped.
        ::SetEvent(g_hStopRequested);
        ::WaitForSingleObject(g_hStopDone, kConsoleCloseWaitMs);
        return TRUE;
    default:
        return FALSE;
    }
}

// A host started without a console (by a program that has none, or under a system without a
// display) cannot be sent Ctrl+C or Ctrl+Break: it also stops when the event of this name with
// its process id appended is set. Made by the host, with the default security of its user.
const wchar_t* const kStopEventPrefix = L"harvex-host-stop-";

class CConsoleStopRequest : public IHostStopRequest
{
public:
    CConsoleStopRequest()
    {
        MakeStopEvents();
        const std::wstring name = kStopEventPrefix + std::to_wstring(::GetCurrentProcessId());
        m_hNamedStop = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
        // A host started in a new process group has Ctrl+C switched off: take it back.
        ::SetConsoleCtrlHandler(nullptr, FALSE);
        ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    ~CConsoleStopRequest() override
    {
        if (m_hNamedStop != nullptr)
            ::CloseHandle(m_hNamedStop);
    }
    CConsoleStopRequest(const CConsoleStopRequest&) = delete;
    CConsoleStopRequest& operator=(const CConsoleStopRequest&) = delete;

    void Running() override {}
    void WaitForStop() override
    {
        HANDLE events[] = {g_hStopRequested, m_hNamedStop};
        ::WaitForMultipleObjects(m_hNamedStop != nullptr ? 2 : 1, events, FALSE, INFINITE);
    }
    void Stopping() override {}

private:
    HANDLE m_hNamedStop = nullptr;
};

// The service: its status as last told to the service manager.
SERVICE_STATUS_HANDLE g_hServiceStatus = nullptr;
SERVICE_STATUS g_serviceStatus = {};
DWORD g_nCheckPoint = 0;
int g_nServiceExitCode = kExitStopped;

void ReportServiceStatus(DWORD state, DWORD exitCode = NO_ERROR)
{
    g_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_serviceStatus.dwCurrentState = state;
    g_serviceStatus.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_serviceStatus.dwWin32ExitCode = exitCode == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    g_serviceStatus.dwServiceSpecificExitCode = exitCode;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    g_serviceStatus.dwCheckPoint = pending ? ++g_nCheckPoint : 0;
    g_serviceStatus.dwWaitHint = pending ? kServiceWaitHintMs : 0;
    if (g_hServiceStatus != nullptr)
        ::SetServiceStatus(g_hServiceStatus, &g_serviceStatus);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context)
{
    (void)eventType;
    (void)eventData;
    (void)context;
    switch (control)
    {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // The stop itself runs on the service's own thread, which reports STOP_PENDING.
        ::SetEvent(g_hStopRequested);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

class CServiceStopRequest : public IHostStopRequest
{
public:
    void Running() override { ReportServiceStatus(SERVICE_RUNNING); }
    void WaitForStop() override { ::WaitForSingleObject(g_hStopRequested, INFINITE); }
    void Stopping() override { ReportServiceStatus(SERVICE_STOP_PENDING); }
};

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv)
{
    // The service manager passes the name the service was registered under first.
    const wchar_t* name = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : kServiceName;
    g_hServiceStatus = ::RegisterServiceCtrlHandlerExW(name, OnServiceControl, nullptr);
    if (g_hServiceStatus == nullptr)
    {
        std::fprintf(stderr, "harvex-host: cannot register the service's control handler: %s\n",
                     SystemErrorText(::GetLastError()).c_str());
        g_nServiceExitCode = kExitUsage;
        return;
    }
    ReportServiceStatus(SERVICE_START_PENDING);
    CServiceStopRequest stop;
    g_nServiceExitCode = RunHost(stop);
    ReportServiceStatus(SERVICE_STOPPED, static_cast<DWORD>(g_nServiceExitCode));
}

}  // namespace

std::string HostProgramDirectory()
{
    std::wstring buffer(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return ".";
    buffer.resize(length);
    const std::size_t separator = buffer.find_last_of(L"\\/");
    if (separator == std::wstring::npos)
        return ".";
    const std::string directory = Utf8FromWide(buffer.substr(0, separator));
    return directory.empty() ? "." : directory;
}

const char* HostPathSeparator()
{
    return "\\";
}

const char* HostModuleFileName()
{
    return "HarvexDLL.dll";
}

void* LoadHostModule(const std::string& path, std::string& error)
{
    const std::wstring wide = WideFromUtf8(path);
    if (wide.empty())
    {
        error = "not a valid path";
        return nullptr;
    }
    // A service has nobody to answer a dialog box about a missing library.
    DWORD previousMode = 0;
    const bool quiet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
    const HMODULE module = ::LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD failure = ::GetLastError();
    if (quiet)
        ::SetThreadErrorMode(previousMode, nullptr);
    if (module == nullptr)
        error = SystemErrorText(failure);
    return reinterpret_cast<void*>(module);
}

void* FindHostModuleExport(void* module, const char* name)
{
    const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(module), name);
    return reinterpret_cast<void*>(reinterpret_cast<INT_PTR>(address));
}

int RunConsoleHost()
{
    CConsoleStopRequest stop;
    const int exitCode = RunHost(stop);
    ::SetEvent(g_hStopDone);
    return exitCode;
}

int RunServiceHost()
{
    MakeStopEvents();
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table))
    {
        std::fprintf(stderr, "harvex-host: --service runs only when the service manager starts the host: %s\n",
                     SystemErrorText(::GetLastError()).c_str());
        return kExitUsage;
    }
    ::SetEvent(g_hStopDone);
    return g_nServiceExitCode;
}

const char* HostStopUsage()
{
    return "In a console, Ctrl+C, Ctrl+Break or closing the console stops it; without a console,\n"
           "setting the event \"harvex-host-stop-<its process id>\" does.\n"
           "\n"
           "--service  run as the Windows service \"Harvex\", stopped by the service manager\n"
           "           (a stop or the system's shutdown). Register it once, from an administrator's\n"
           "           prompt, with the full path of this program:\n"
           "             sc create Harvex binPath= \"C:\\Program Files (x86)\\Harvex\\harvex-host.exe --service\" start= auto\n"
           "             sc start Harvex       sc stop Harvex       sc delete Harvex\n"
           "\n";
}
