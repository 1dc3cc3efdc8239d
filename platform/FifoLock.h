#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>

// A lock handed on in arrival order: unlock gives it straight to the longest waiter. A plain
// mutex lets a thread that releases it and asks again at once win over the sleeping waiters;
// with 16 threads saving cursors in a loop some of them starved for most of a second.
// Meets BasicLockable, so std::lock_guard takes it.
class CFifoLock
{
public:
    // Waits until every thread that asked earlier has had its turn.
    void lock();
    // Hands the lock to the longest waiter, or frees it when none waits.
    void unlock();

private:
    struct Waiter
    {
        std::condition_variable turn;
        bool granted = false;
    };
    std::mutex m_mtxQueue;
    std::deque<Waiter*> m_deqWaiters;
    bool m_bLocked = false;
};
