#pragma once
#include <string>

// The exclusive lock that one running host holds on a file of its host directory. The kernel
// releases it when the process ends, however it ends, so a crash leaves nothing behind.
class CHostLock
{
public:
    CHostLock() = default;
    ~CHostLock();
    CHostLock(const CHostLock&) = delete;
    CHostLock& operator=(const CHostLock&) = delete;

    // Takes the lock on `path` without waiting, creating the file when it is missing, and
    // writes this process's id into it. False when another process holds it (`holderPid` is
    // then its id, or 0 when it could not be had) or the file cannot be opened or locked
    // (`error` then says why; it stays empty when the lock is merely held elsewhere).
    bool Acquire(const std::string& path, long& holderPid, std::string& error);

private:
    int m_nFd = -1;
};
