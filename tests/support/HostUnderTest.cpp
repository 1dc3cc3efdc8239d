#include "support/HostUnderTest.h"

#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "CommonUtil/LogEncode.h"
#include "CommonUtil/LoggerImpl.h"
#include "CommonUtil/RegistryBaseKey.h"
#include "platform/DynamicLibrary.h"
#include "platform/RegistryKey.h"

namespace testsupport {

CHostUnderTest::CHostUnderTest(bool withChannel, const std::string& name)
    : m_strPath(name.empty() ? m_dir.path() : m_dir.file(name))
{
    if (!name.empty())
        MakeDirectories(m_strPath);
    CopyFileTo(BinDir() + "/" + ProgramFileName("harvex-host"), program("harvex-host"));
    CopyFileTo(BinDir() + "/" + LibraryFileName("HarvexDLL"), file(LibraryFileName("HarvexDLL")));
    if (withChannel)
        CopyFileTo(BinDir() + "/" + LibraryFileName("tavrix"), file(LibraryFileName("tavrix")));
}

CHostUnderTest::~CHostUnderTest() = default;

void CHostUnderTest::Start(const std::vector<std::string>& arguments, const std::function<void()>& inChild)
{
    if (Running())
        throw std::logic_error("host already running");
    CChildProcess::Options options;
    options.program = program("harvex-host");
    options.arguments = arguments;
    options.errorFile = file("host.err");
    options.environment = {{"HARVEX_REGISTRY_STORE", file("registry.db")}};
    options.inChild = inChild;
    m_objProcess.Start(options);
}

int CHostUnderTest::Stop(int signal, std::chrono::milliseconds timeout)
{
    if (!Running())
        return -1;
    m_objProcess.RequestStop(signal);
    return m_objProcess.WaitExit(timeout);
}

void CHostUnderTest::DropPolicy(int id, int version, const std::string& contentJson)
{
    MakeDirectories(file("tavrix"));
    const std::string temporary = file("tavrix/policy.json.tmp");
    WriteFile(temporary, "{\"id\": " + std::to_string(id) + ", \"version\": " + std::to_string(version) +
                             ", \"content\": " + contentJson + "}\n");
    // Replaces the old policy in one step, also where rename() would refuse an existing name.
    // Windows refuses to replace a file while another process has it open, even one that shares
    // its deletion (the channel reads the policy about once a second): the writer tries again
    // for a moment, as every writer of that file must there.
    std::string error;
    const bool placed = WaitFor(
        [&] {
            try
            {
                Poco::File(temporary).renameTo(file("tavrix/policy.json"));
                return true;
            }
            catch (const Poco::Exception& e)
            {
                error = e.displayText();
                return false;
            }
        },
        std::chrono::seconds(5));
    if (!placed)
        throw std::runtime_error("cannot place the policy: " + error);
}

std::vector<std::string> CHostUnderTest::LogLines() const
{
    std::vector<std::string> lines;
    for (const std::string& line : ReadTextLines(file("log/Harvex.log")))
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
    return ReadRecordLines(file("tavrix/out/records.log"));
}

void CHostUnderTest::SetBaseKeyDWord(const std::string& name, int value)
{
    const std::string previous = RegistryStorePath();
    SetRegistryStorePath(file("registry.db"));
    RegistryKey(kRegistryBaseKey, false).setInt(name, value);
    SetRegistryStorePath(previous);
}

long HostPid(const CHostUnderTest& host)
{
    // The host directory is a fresh temporary one, so its executable's path names one process.
    return FindProcessByProgram(host.program("harvex-host"));
}

int ThreadCount(long pid)
{
    return ProcessThreadCount(pid);
}

int DescriptorCount(long pid)
{
    return ProcessDescriptorCount(pid);
}

}  // namespace testsupport
