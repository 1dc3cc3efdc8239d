#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

// One append-only file of lines. Each line goes to the kernel in a single writev(2) on an
// O_APPEND descriptor, with no buffering of our own, so lines from many threads never
// interleave and each is in the file when AppendLine returns.
class CRecordSink
{
public:
    explicit CRecordSink(std::string path);
    // Closes the descriptor; no AppendLine may run any more.
    ~CRecordSink();
    CRecordSink(const CRecordSink&) = delete;
    CRecordSink& operator=(const CRecordSink&) = delete;

    // Appends `length` bytes of `data` and one "\n". Opens the file on first use (and again
    // after a failed open). False when `data` is null, or the file cannot be opened or
    // written in full.
    bool AppendLine(const char* data, std::size_t length);

    const std::string& Path() const { return m_strPath; }

private:
    int Descriptor();

    std::string m_strPath;
    std::atomic<int> m_nFd{-1};
    std::mutex m_openMutex;
};
