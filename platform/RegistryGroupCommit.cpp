/*
 * Batches saves that arrive at the same time. Each thread queues a pointer to a record on its own
 * stack; a thread that finds no commit running takes the whole queue and commits it with the mutex
 * released, so later arrivals can queue for the next round. The others sleep until their record is
 * done, then raise any error left in it.
 */
#include "platform/RegistryGroupCommit.h"

void CRegistryGroupCommit::Commit(RegistryWrite& write, const CommitFunction& commit)
{
    Pending mine{&write, false, nullptr};
    std::unique_lock<std::mutex> queue(m_mtxQueue);
    m_vecQueue.push_back(&mine);
    while (!mine.done)
    {
        if (m_bCommitting)
        {
            m_cvDone.wait(queue);
            continue;
        }
        m_bCommitting = true;
        std::vector<Pending*> group;
        group.swap(m_vecQueue);
        queue.unlock();
        CommitGroup(group, commit);
        queue.lock();
        // Set under the same lock that clears m_bCommitting, so a thread that finds neither set
        // still has its record in the queue.
        for (Pending* pending : group)
            pending->done = true;
        m_bCommitting = false;
        m_cvDone.notify_all();
    }
    if (mine.error)
        std::rethrow_exception(mine.error);
}

void CRegistryGroupCommit::CommitGroup(const std::vector<Pending*>& group, const CommitFunction& commit)
{
    if (group.size() > 1)
    {
        try
        {
            std::vector<RegistryWrite*> writes;
            writes.reserve(group.size());
            for (Pending* pending : group)
                writes.push_back(pending->write);
            commit(writes);
            return;
        }
        catch (...)
        {
            // Each alone below, so that each save gets its own outcome.
        }
    }
    for (Pending* pending : group)
    {
        try
        {
            commit({pending->write});
        }
        catch (...)
        {
            pending->error = std::current_exception();
        }
    }
}
