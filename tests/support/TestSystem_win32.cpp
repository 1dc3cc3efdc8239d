#include "support/TestSystem.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <stdexcept>
#include <vector>

#include <windows.h>
#include <tlhelp32.h>

#include "support/TestSupport.h"

namespace testsupport {

const char* const kDiscardStderr = " 2>nul";
const char* const kNullDevice = "nul";
const char* const kShowFile = "type";

namespace {

std::wstring Wide(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], length, nullptr,
                          nullptr);
    return narrow;
}

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument)
    {
        if (c == L'\\')
        {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

std::wstring ComparablePath(std::wstring path)
{
    std::replace(path.begin(), path.end(), L'/', L'\\');
    std::transform(path.begin(), path.end(), path.begin(), [](wchar_t c) { return std::towlower(c); });
    return path;
}

// The environment of this process with `variables` set, as a block for CreateProcessW.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& variables)
{
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW())
    {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            entries.emplace_back(entry);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& variable : variables)
    {
        const std::wstring name = Wide(variable.first);
        const std::wstring prefix = ComparablePath(name + L"=");
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring& entry) {
                                         return ComparablePath(entry.substr(0, prefix.size())) == prefix;
                                     }),
                      entries.end());
        entries.push_back(name + L"=" + Wide(variable.second));
    }
    std::wstring block;
    for (const std::wstring& entry : entries)
        block += entry + L'\0';
    return block + L'\0';
}

HANDLE Handle(std::intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

std::string MakeTemporaryDirectory()
{
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("no temporary directory");
    const std::wstring prefix = std::wstring(base, length) + L"harvex-test-" + std::to_wstring(::GetCurrentProcessId());
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        const std::wstring candidate =
            prefix + L"-" + std::to_wstring(::GetTickCount()) + L"-" + std::to_wstring(++counter);
        if (::CreateDirectoryW(candidate.c_str(), nullptr))
        {
            std::string path = Utf8(candidate);
            std::replace(path.begin(), path.end(), '\\', '/');
            return path;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("cannot make a temporary directory");
}

std::string ProgramFileName(const std::string& baseName)
{
    return baseName + ".exe";
}

int RunShell(const std::string& commandLine, std::string* output)
{
    // cmd drops the first and the last quote of its command line when it holds more than two.
    FILE* pipe = ::_wpopen(Wide("\"" + commandLine + "\"").c_str(), L"rb");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    {
        if (output != nullptr)
            output->append(buffer, got);
    }
    const int status = ::_pclose(pipe);
    // A Windows program's text output ends its lines with CR LF; the tests compare lines.
    if (output != nullptr)
    {
        std::string text;
        text.reserve(output->size());
        for (std::size_t i = 0; i < output->size(); ++i)
        {
            if ((*output)[i] == '\r' && i + 1 < output->size() && (*output)[i + 1] == '\n')
                continue;
            text += (*output)[i];
        }
        output->swap(text);
    }
    return status;
}

std::string ShellQuote(const std::string& argument)
{
    return argument.empty() ? "\"\"" : Utf8(QuoteArgument(Wide(argument)));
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
    if (options.inChild)
        throw std::logic_error("a child process cannot run code of its parent on this system");

    // The child is started inheriting handles (its own standard handles below); this process's
    // standard handles (ctest's pipes) must not go along, or a child that outlives the test
    // would hold ctest's pipe open and ctest would wait for it until its time-out.
    for (DWORD standard : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    {
        const HANDLE own = ::GetStdHandle(standard);
        if (own != nullptr && own != INVALID_HANDLE_VALUE)
            ::SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    }

    std::wstring commandLine = QuoteArgument(Wide(options.program));
    for (const std::string& argument : options.arguments)
        commandLine += L" " + QuoteArgument(Wide(argument));

    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                OPEN_EXISTING, 0, nullptr);
    HANDLE errors = null;
    if (!options.errorFile.empty())
    {
        errors = ::CreateFileW(Wide(options.errorFile).c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherited, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (errors == INVALID_HANDLE_VALUE)
            errors = null;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null;
    startup.hStdOutput = null;
    startup.hStdError = errors;
    std::wstring environment = EnvironmentBlock(options.environment);
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(Wide(options.program).c_str(), &commandLine[0], nullptr, nullptr, TRUE,
                                          CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, &environment[0],
                                          nullptr, &startup, &process);
    const DWORD error = ::GetLastError();
    if (errors != null && errors != INVALID_HANDLE_VALUE)
        ::CloseHandle(errors);
    if (null != INVALID_HANDLE_VALUE)
        ::CloseHandle(null);
    if (!started)
        throw std::runtime_error("cannot start " + options.program + " (error " + std::to_string(error) + ")");
    ::CloseHandle(process.hThread);
    m_hProcess = reinterpret_cast<std::intptr_t>(process.hProcess);
    m_nId = static_cast<long>(process.dwProcessId);
}

bool CChildProcess::RequestStop(int)
{
    if (m_nId <= 0)
        return false;
    // The named event reaches the host also where no console could carry a Ctrl+Break (a
    // process without a display under Wine has none); where a console is shared, both arrive.
    const std::wstring name = L"harvex-host-stop-" + std::to_wstring(m_nId);
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    bool sent = false;
    if (event != nullptr)
    {
        sent = ::SetEvent(event) != 0;
        // The event lives as long as a handle to it does: the one kept here until the end.
        if (m_hStopEvent != 0)
            ::CloseHandle(Handle(m_hStopEvent));
        m_hStopEvent = reinterpret_cast<std::intptr_t>(event);
    }
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_nId)))
        sent = true;
    return sent;
}

int CChildProcess::Kill()
{
    if (m_nId <= 0)
        return -1;
    ::TerminateProcess(Handle(m_hProcess), kKilledStatus);
    return WaitExit(std::chrono::milliseconds(INFINITE));
}

int CChildProcess::WaitExit(std::chrono::milliseconds timeout)
{
    if (m_nId <= 0)
        return -1;
    const DWORD waited = ::WaitForSingleObject(Handle(m_hProcess), static_cast<DWORD>(timeout.count()));
    if (waited != WAIT_OBJECT_0)
    {
        ::TerminateProcess(Handle(m_hProcess), kKilledStatus);
        ::WaitForSingleObject(Handle(m_hProcess), INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(Handle(m_hProcess), &code);
    ::CloseHandle(Handle(m_hProcess));
    if (m_hStopEvent != 0)
        ::CloseHandle(Handle(m_hStopEvent));
    m_hProcess = 0;
    m_hStopEvent = 0;
    m_nId = -1;
    return waited == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
}

long FindProcessByProgram(const std::string& program)
{
    const std::wstring wanted = ComparablePath(Wide(program));
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    long found = -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && found < 0; more = ::Process32NextW(snapshot, &entry))
    {
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (process == nullptr)
            continue;
        wchar_t image[32768];
        DWORD size = sizeof image / sizeof image[0];
        if (::QueryFullProcessImageNameW(process, 0, image, &size) && ComparablePath(std::wstring(image, size)) == wanted)
        {
            DWORD code = 0;
            if (::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE)
                found = static_cast<long>(entry.th32ProcessID);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return found;
}

int ProcessThreadCount(long pid)
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    {
        if (entry.th32OwnerProcessID == static_cast<DWORD>(pid))
            ++count;
    }
    ::CloseHandle(snapshot);
    return count > 0 ? count : -1;
}

namespace {

// The handles a process holds, found one by one: a handle value names an open handle of the
// process exactly when it can be duplicated from there. Wine answers 0 to GetProcessHandleCount
// for every process, and its system handle table (NtQuerySystemInformation, class 16) can
// crash its server while other processes start; duplicating asks about one handle at a time.
// -1 when the process cannot be asked.
int HandlesByDuplication(DWORD pid)
{
    HANDLE process = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    if (process == nullptr)
        return -1;
    // Handle values are multiples of 4 from 4 on, taken lowest first; past this many unused
    // values in a row no further handle is looked for.
    const std::uintptr_t kUnusedRun = 4096;
    const std::uintptr_t kLastValue = std::uintptr_t(1) << 20;
    int handles = 0;
    std::uintptr_t unused = 0;
    for (std::uintptr_t value = 4; value <= kLastValue && unused < kUnusedRun; value += 4)
    {
        HANDLE copy = nullptr;
        if (::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
        {
            ::CloseHandle(copy);
            ++handles;
            unused = 0;
        }
        else if (::GetLastError() == ERROR_ACCESS_DENIED)
        {
            // Open, but not to be duplicated: still one of the process's handles.
            ++handles;
            unused = 0;
        }
        else
        {
            ++unused;
        }
    }
    ::CloseHandle(process);
    return handles;
}

}  // namespace

int ProcessDescriptorCount(long pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return -1;
    DWORD handles = 0;
    DWORD code = 0;
    bool known = ::GetProcessHandleCount(process, &handles) && ::GetExitCodeProcess(process, &code) &&
                 code == STILL_ACTIVE;
    ::CloseHandle(process);
    // A running process always holds handles (its threads' at least); Wine answers 0, which
    // would make every comparison of counts pass: there they are found one by one.
    if (known && handles == 0)
    {
        const int counted = HandlesByDuplication(static_cast<DWORD>(pid));
        known = counted > 0;
        handles = static_cast<DWORD>(counted);
    }
    return known ? static_cast<int>(handles) : -1;
}

}  // namespace testsupport
