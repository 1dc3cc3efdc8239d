#include "platform/FifoLock.h"

void CFifoLock::lock()
{
    std::unique_lock<std::mutex> guard(m_mutex);
    if (!m_bLocked && m_waiters.empty())
    {
        m_bLocked = true;
        return;
    }
    Waiter self;
    m_waiters.push_back(&self);
    self.turn.wait(guard, [&] { return self.granted; });
}

void CFifoLock::unlock()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_waiters.empty())
    {
        m_bLocked = false;
        return;
    }
    Waiter* next = m_waiters.front();
    m_waiters.pop_front();
    next->granted = true;
    next->turn.notify_one();
}
