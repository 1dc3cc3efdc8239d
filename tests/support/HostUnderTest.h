#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/TestSupport.h"

namespace testsupport {

// A temporary host directory with copies of the real host, module and (optionally) channel
// library, and the host process started from it. With a `name`, the host directory is a
// directory of that name (any bytes but "/") inside the temporary one.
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
    // `inChild` runs in the new process just before it becomes the host (limits, user id).
    void Start(const std::vector<std::string>& arguments = {}, const std::function<void()>& inChild = {});
    // The process id of the running host; -1 when none runs.
    pid_t Pid() const { return m_pid; }
    // Sends `signal` and waits for the exit; returns the exit status, 128 + signal number
    // when a signal ended it, or -1 when it had not ended in `timeout` (it is then killed).
    int Stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits for a process that ends by itself; same results as Stop.
    int WaitExit(std::chrono::milliseconds timeout);
    bool Running() const { return m_pid > 0; }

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
    pid_t m_pid = -1;
};

// The id of the running harvex-host of that host directory, found by its executable; -1 when
// none runs.
pid_t HostPid(const CHostUnderTest& host);
// Entries of /proc/<pid>/task and /proc/<pid>/fd; -1 when the process is gone.
int ThreadCount(pid_t pid);
int DescriptorCount(pid_t pid);

}  // namespace testsupport
