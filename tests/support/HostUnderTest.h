#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/TestSystem.h"

namespace testsupport {

// A temporary host directory with copies of the real host, module and (optionally) channel
// library, and the host process started from it. With a `name`, the host directory is a
// directory of that name (any bytes but "/", UTF-8) inside the temporary one. The host is started
// with HARVEX_REGISTRY_STORE naming the directory's registry.db, the store the test reads with
// CStoreView: where the registry is one for every process, each host keeps its own keys.
class CHostUnderTest
{
public:
    explicit CHostUnderTest(bool withChannel = true, const std::string& name = "");
    ~CHostUnderTest();

    const std::string& path() const { return m_strPath; }
    std::string file(const std::string& relative) const { return m_strPath + "/" + relative; }
    // The temporary directory that holds the host directory (the same when it has no name).
    const TempDir& outer() const { return m_dir; }

    // Starts harvex-host; its standard error goes to host.err in the host directory.
    // `inChild` runs in the new process just before it becomes the host (limits, user id; POSIX
    // only).
    void Start(const std::vector<std::string>& arguments = {}, const std::function<void()>& inChild = {});
    // The process id of the running host; -1 when none runs.
    long Pid() const { return m_objProcess.Id(); }
    // Asks the host to stop in order (on POSIX with `signal`, on Windows as a console stop) and
    // waits for the exit; returns the exit status, 128 + signal number when a signal ended it,
    // or -1 when it had not ended in `timeout` (it is then killed).
    int Stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Ends the host at once, as a crash would (SIGKILL, TerminateProcess): kKilledStatus.
    int Kill() { return m_objProcess.Kill(); }
    // Waits for a process that ends by itself; same results as Stop.
    int WaitExit(std::chrono::milliseconds timeout) { return m_objProcess.WaitExit(timeout); }
    bool Running() const { return m_objProcess.Running(); }
    // The path of a program of the host directory ("harvex-host" -> <dir>/harvex-host.exe on
    // Windows).
    std::string program(const std::string& baseName) const { return file(ProgramFileName(baseName)); }

    // Writes tavrix/policy.json as a whole (temporary file, then rename).
    void DropPolicy(int id, int version, const std::string& contentJson);
    // The diagnostic log, decoded.
    std::vector<std::string> LogLines() const;
    bool LogContains(const std::string& text) const;
    // Lines of tavrix/out/state.log and tavrix/out/records.log.
    std::vector<std::string> StateLines() const;
    std::vector<std::string> RecordLines() const;
    // Sets a dword value under the module's base key in this host directory's store.
    void SetBaseKeyDWord(const std::string& name, int value);

private:
    TempDir m_dir;
    std::string m_strPath;
    CChildProcess m_objProcess;
};

// The id of the running harvex-host of that host directory, found by its executable; -1 when
// none runs.
long HostPid(const CHostUnderTest& host);
// The threads and open descriptors (handles on Windows) of a process; -1 when it is gone.
int ThreadCount(long pid);
int DescriptorCount(long pid);

}  // namespace testsupport
