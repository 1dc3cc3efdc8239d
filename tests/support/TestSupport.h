#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "CommonUtil/ILogger.h"
#include "support/TestSystem.h"

namespace testsupport {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& relative) const { return m_path + "/" + relative; }

private:
    std::string m_path;
};

// A temporary host directory for in-process tests: the module sees <dir>/harvex-host as its
// executable (so <dir> is its host directory) and uses <dir>/registry.db as its store.
class ScopedHostDirectory
{
public:
    ScopedHostDirectory();
    ~ScopedHostDirectory();
    const std::string& path() const { return m_dir.path(); }
    std::string file(const std::string& relative) const { return m_dir.file(relative); }

private:
    TempDir m_dir;
};

// `text` in a heap block of exactly its size plus `readable` bytes of noise after it, so that the
// address checker catches any read past those.
std::unique_ptr<char[]> CopyWithNoiseAfter(const std::string& text, std::size_t readable, std::mt19937& noise);

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
// What a reader of the channel's records.log takes while the channel runs: the file up to the
// length "<path>.length" holds while it is mapped, else up to its first NUL byte (the part
// sized ahead and not filled yet); and the lines of that.
std::string ReadRecords(const std::string& path);
std::vector<std::string> ReadRecordLines(const std::string& path);
// The lines of a text file the system's C library wrote in text mode: a "\r" before the line
// end (Windows) is not part of the line.
std::vector<std::string> ReadTextLines(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
void AppendFile(const std::string& path, const std::string& content);
void MakeDirectories(const std::string& path);
// True when a directory (or a link to one) is at the path.
bool DirectoryExists(const std::string& path);
// Removes a file or a directory with all it holds; nothing when it is missing.
void RemoveAll(const std::string& path);
// Sets a file's last-write time (seconds since 1970 UTC).
void SetLastWriteTime(const std::string& path, std::int64_t utcSeconds);

// POSIX only (SpecialEntries_posix.cpp): binds a Unix socket at `path` and closes it again: the
// entry stays, as a socket.
void MakeSocketEntry(const std::string& path);

// POSIX only: runs `body`, which must return without waiting for a writer of the FIFO at `fifo`.
// Should it still be running after a few seconds, a writer is opened on the FIFO to set it free,
// and the result is false.
bool ReturnsWithoutAFifoWriter(const std::string& fifo, const std::function<void()>& body);

// Where the build put the runtime files (the host, the module, the channel library, the tools).
std::string BinDir();
// Where the misbehaving channel libraries of the tests are.
std::string FixtureDir();
// Copies a file, keeping its mode bits. (Not named CopyFile: <windows.h> makes that a macro.)
void CopyFileTo(const std::string& from, const std::string& to);
inline void CopyFile(const std::string& from, const std::string& to)
{
    CopyFileTo(from, to);
}

// Runs a command through the system's shell (see RunShell; quote arguments with ShellQuote);
// returns its exit status and fills `output` with what it
// printed on standard output (standard error too when `withStderr`).
int RunCommand(const std::string& command, std::string* output = nullptr, bool withStderr = false);

// A logger that keeps every line in memory; installed into g_pLogger while it lives.
class CapturedLog : public ILogger
{
public:
    struct Line
    {
        std::string tag;
        std::string message;
        int level;
    };
    CapturedLog();
    ~CapturedLog() override;
    void Init(const char*, int, long, int) override {}
    void Log(const char* tag, const char* message, int level) override;
    void LogW(const wchar_t*, const wchar_t*, int) override {}

    std::vector<Line> Lines() const;
    // Lines whose message contains `text` (and, when given, whose tag equals `tag`).
    std::vector<Line> Find(const std::string& text, const std::string& tag = "") const;
    std::size_t Count(const std::string& text, const std::string& tag = "") const { return Find(text, tag).size(); }

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
    ILogger* m_previous;
};

}  // namespace testsupport
