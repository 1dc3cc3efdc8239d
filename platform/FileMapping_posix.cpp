#include "platform/FileMapping.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#include <setjmp.h>
#include <signal.h>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Where a copy into a mapping goes on when a page under it is gone. A file cut short by
// someone else while it is mapped takes its pages with it, and a write into one raises SIGBUS,
// which would end the process: the copy is abandoned instead and the caller told.
// Initial-exec, so that the handler reads it without the dynamic loader.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* t_pFaultReturn = nullptr;

struct BusErrorHandler
{
    struct sigaction previous = {};
    bool installed = false;

    ~BusErrorHandler()
    {
        // The library may be unloaded: the handler must not outlive it.
        struct sigaction current = {};
        if (installed && ::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == &OnBusError)
            ::sigaction(SIGBUS, &previous, nullptr);
    }

    static void OnBusError(int signal, siginfo_t* info, void* context);
};

BusErrorHandler g_objBusError;
std::once_flag g_onceBusError;

void BusErrorHandler::OnBusError(int signal, siginfo_t* info, void* context)
{
    if (sigjmp_buf* back = t_pFaultReturn)
    {
        t_pFaultReturn = nullptr;
        siglongjmp(*back, 1);
    }
    // Not a copy of ours: what would have happened without us.
    const struct sigaction& previous = g_objBusError.previous;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr)
    {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
    {
        previous.sa_handler(signal);
        return;
    }
    // The fault happens again on return, now with the default action.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
}

void InstallBusErrorHandler()
{
    std::call_once(g_onceBusError, [] {
        struct sigaction action = {};
        action.sa_sigaction = &BusErrorHandler::OnBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        g_objBusError.installed = ::sigaction(SIGBUS, &action, &g_objBusError.previous) == 0;
    });
}

}  // namespace

// The whole reach is mapped at once (address space only: pages are backed by the file as
// lines reach them), so a copy is a plain memcpy and covering more of the file costs nothing.
struct CFileMapping::Impl
{
    char* window = nullptr;
    std::uint64_t reach = 0;
};

CFileMapping::CFileMapping() : m_pImpl(new Impl) {}

CFileMapping::~CFileMapping()
{
    Close();
}

std::uint64_t CFileMapping::PageSize()
{
    static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

bool CFileMapping::Open(const CChannelFile& file, std::uint64_t reach, std::string& failure)
{
    Close();
    void* window = ::mmap(nullptr, static_cast<std::size_t>(reach), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                          static_cast<int>(file.NativeHandle()), 0);
    if (window == MAP_FAILED)
    {
        failure = "cannot map it: " + LastFileErrorText();
        return false;
    }
    m_pImpl->window = static_cast<char*>(window);
    m_pImpl->reach = reach;
    return true;
}

bool CFileMapping::Cover(std::uint64_t, std::string&)
{
    return true;
}

CFileMapping::Copy CFileMapping::CopyLine(std::uint64_t offset, const char* data, std::size_t size, std::uint64_t* length)
{
    InstallBusErrorHandler();
    char* out = m_pImpl->window + offset;
    volatile bool copied = false;
    sigjmp_buf back;
    // The mask is not saved (that would cost a system call per line): the handler runs with
    // SA_NODEFER, so nothing is left blocked after the jump.
    if (sigsetjmp(back, 0) != 0)
        return copied ? Copy::LengthGone : Copy::LineGone;
    t_pFaultReturn = &back;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(out, data, size);
    out[size] = '\n';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copied = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    __atomic_store_n(length, offset + size + 1, __ATOMIC_RELEASE);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_pFaultReturn = nullptr;
    return Copy::Done;
}

bool CFileMapping::ReadBack(std::uint64_t offset, char* out, std::size_t size) const
{
    InstallBusErrorHandler();
    const char* in = m_pImpl->window + offset;
    sigjmp_buf back;
    if (sigsetjmp(back, 0) != 0)
        return false;
    t_pFaultReturn = &back;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::memcpy(out, in, size);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_pFaultReturn = nullptr;
    return true;
}

void CFileMapping::Release(std::uint64_t from, std::uint64_t below)
{
    ::madvise(m_pImpl->window + from, static_cast<std::size_t>(below - from), MADV_DONTNEED);
}

void CFileMapping::Prefault(std::uint64_t from, std::uint64_t to)
{
#ifdef MADV_POPULATE_WRITE
    ::madvise(m_pImpl->window + from, static_cast<std::size_t>(to - from), MADV_POPULATE_WRITE);
#else
    (void)from;
    (void)to;
#endif
}

void CFileMapping::Close()
{
    if (m_pImpl->window == nullptr)
        return;
    ::munmap(m_pImpl->window, static_cast<std::size_t>(m_pImpl->reach));
    // Null marks the window as gone, so the destructor after an explicit Close does not unmap the
    // same address twice.
    m_pImpl->window = nullptr;
}

void* MapSmallFile(const CChannelFile& file, std::size_t size)
{
    void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(file.NativeHandle()), 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    return address == MAP_FAILED ? nullptr : address;
}

void UnmapSmallFile(void* address, std::size_t size)
{
    if (address != nullptr)
        ::munmap(address, size);
}
