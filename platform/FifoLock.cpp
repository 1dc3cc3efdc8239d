/*
 * Serialises threads in arrival order, handing a still-set m_bLocked straight to the front waiter.
 */
#include "platform/FifoLock.h"

void CFifoLock::lock()
{
    std::unique_lock<std::mutex> guard(m_mtxQueue);
    if (!m_bLocked && m_deqWaiters.empty())
    {
        m_bLocked = true;
        return;
    }
    Waiter self;
    m_deqWaiters.push_back(&self);
    self.turn.wait(guard, [&] { return self.granted; });
}

void CFifoLock::unlock()
{
    std::lock_guard<std::mutex> guard(m_mtxQueue);
    if (m_deqWaiters.empty())
    {
        m_bLocked = false;
        return;
    }
    Waiter* next = m_deqWaiters.front();
    m_deqWaiters.pop_front();
    next->granted = true;
    // Notified while m_mtxQueue is held: the Waiter lives on the waiting thread's stack and could
    // otherwise be gone.
    next->turn.notify_one();
}
