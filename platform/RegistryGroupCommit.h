#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/RegistryBackend.h"

// Saves that threads ask for while another save is being committed are committed together in
// the next transaction (one commit costs about as much as all of them), each still all or
// nothing. When such a group fails, each save is tried again alone, so that a failure reaches
// only the saves it concerns.
class CRegistryGroupCommit
{
public:
    // Commits the saves of one group in one transaction; raises when it fails.
    using CommitFunction = std::function<void(const std::vector<RegistryWrite*>& group)>;

    // Commits `write`, maybe together with the saves of other threads, through `commit`, and
    // returns once it is in the store. Raises what its own commit raised.
    void Commit(RegistryWrite& write, const CommitFunction& commit);

private:
    struct Pending
    {
        RegistryWrite* write;
        bool done = false;
        std::exception_ptr error;
    };
    static void CommitGroup(const std::vector<Pending*>& group, const CommitFunction& commit);

    std::mutex m_mtxQueue;
    std::condition_variable m_cvDone;
    std::vector<Pending*> m_vecQueue;
    bool m_bCommitting = false;
};
