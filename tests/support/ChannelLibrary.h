#pragma once
#include <cstdint>
#include <string>

namespace testsupport {

// A copy of the real channel library in a host directory, loaded with dlopen, so that its home
// is <directory>/tavrix. Unloading (or destroying) it closes the channel and its files.
class CChannelLibrary
{
public:
    explicit CChannelLibrary(std::string directory) : m_directory(std::move(directory)) {}
    ~CChannelLibrary() { Unload(); }
    CChannelLibrary(const CChannelLibrary&) = delete;
    CChannelLibrary& operator=(const CChannelLibrary&) = delete;

    // Copies and loads the library; false, with the reason in `error`, when it cannot.
    bool Load(std::string& error);
    void Unload();
    bool Loaded() const { return m_handle != nullptr; }

    // The entry points; "write" is true when it returned 1, "run" when it returned non-zero.
    bool Write(const std::string& record) const;
    bool Run() const;

    std::string Home() const { return m_directory + "/tavrix"; }
    std::string Records() const { return Home() + "/out/records.log"; }
    std::string ChannelLog() const { return Home() + "/channel.log"; }

private:
    using WriteEntry = int (*)(const char*, std::int32_t);
    using RunEntry = int (*)();

    std::string m_directory;
    void* m_handle = nullptr;
    WriteEntry m_write = nullptr;
    RunEntry m_run = nullptr;
};

}  // namespace testsupport
