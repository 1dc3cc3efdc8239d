#pragma once
#include <cstdint>
#include <string>

// The exclusive lock that one running host holds on a file of its host directory. The kernel
// releases it when the process ends, however it ends, so a crash leaves nothing behind. On
// Windows it is a byte-range lock (LockFileEx) far past the process id, so that the id stays
// readable; the path is UTF-8 there.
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
    // The held file: a descriptor on POSIX, a HANDLE on Windows; -1 is neither.
    static constexpr std::intptr_t kNoFile = -1;
    std::intptr_t m_hFile = kNoFile;
};
