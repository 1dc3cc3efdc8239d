#pragma once
#include <cstdint>
#include <string>

#include "platform/DynamicLibrary.h"

class COnPolicyResultCallback;

// Loads the channel library from the host directory and calls its four entry points.
// After loading, its members are only read, so many threads may call Write at once.
class CTavrixAdapter
{
public:
    using AddEntry = int (*)(const char* tag, std::int32_t length, COnPolicyResultCallback* callback);
    using RunEntry = int (*)();
    using WriteEntry = int (*)(const char* data, std::int32_t length);
    using SendStateEntry = int (*)(std::int32_t id, std::int32_t version, std::int32_t code,
                                   const char* time, std::int32_t length);
    using StopEntry = int (*)();

    CTavrixAdapter();
    ~CTavrixAdapter();
    CTavrixAdapter(const CTavrixAdapter&) = delete;
    CTavrixAdapter& operator=(const CTavrixAdapter&) = delete;

    // Loads the library unless it is loaded; returns the loaded flag.
    bool Load();
    // Releases the library and clears the entries; returns true.
    bool Unload();
    // Registers the callback under the tag ("add"), then starts the channel ("run") whatever
    // "add" gave. True when "add" accepted it; false for a null callback or no library.
    bool AddCallback(std::string tag, COnPolicyResultCallback* callback);
    bool Run();
    // Stops the channel's threads ("stop", which returns once they have ended) before the
    // library is released. False when the library is not loaded, lacks "stop", or it failed.
    bool Stop();
    // Hands one record to the channel; true only when "write" returned non-zero.
    bool Write(const char* data, std::int32_t length);
    // Reports a policy state with the current time; true only when "sendState" returned non-zero.
    bool SendState(std::int32_t id, std::int32_t version, std::int32_t code);

    bool IsLoaded() const { return m_bLoaded; }

    // The adapter of the service worker and the policy callback, and the collectors' adapter.
    static CTavrixAdapter& ServiceAdapter();
    static CTavrixAdapter& CollectorsAdapter();

private:
    AddEntry m_pfnAdd = nullptr;
    RunEntry m_pfnRun = nullptr;
    WriteEntry m_pfnWrite = nullptr;
    SendStateEntry m_pfnSendState = nullptr;
    StopEntry m_pfnStop = nullptr;
    LibraryHandle m_hLibrary = nullptr;
    bool m_bLoaded = false;
};

// Path of the channel library: host directory + the library's file name on this system.
std::string ChannelLibraryPath();
