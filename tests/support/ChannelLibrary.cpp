/*
 * Copies the channel library into the host directory, loads that copy and calls its two exports
 * through function pointers. Load has to succeed before Write or Run can return true. Unload
 * clears the handle and both pointers together, so afterwards each entry point answers false
 * instead of jumping into unmapped code.
 */
#include "support/ChannelLibrary.h"

#include "platform/DynamicLibrary.h"

#include "support/TestSupport.h"

namespace testsupport {

bool CChannelLibrary::Load(std::string& error)
{
    if (m_handle != nullptr)
        return true;
    const std::string library = m_directory + "/" + LibraryFileName("tavrix");
    CopyFileTo(BinDir() + "/" + LibraryFileName("tavrix"), library);
    m_handle = LoadDynamicLibrary(library);
    if (m_handle == nullptr)
    {
        error = LastLibraryError();
        return false;
    }
    m_write = reinterpret_cast<WriteEntry>(FindLibraryExport(m_handle, "write"));
    m_run = reinterpret_cast<RunEntry>(FindLibraryExport(m_handle, "run"));
    if (m_write == nullptr || m_run == nullptr)
    {
        error = "the library lacks \"write\" or \"run\"";
        // Drops the handle too, so that a later Load starts over rather than taking the early
        // return above.
        Unload();
        return false;
    }
    return true;
}

void CChannelLibrary::Unload()
{
    FreeDynamicLibrary(m_handle);
    m_handle = nullptr;
    m_write = nullptr;
    m_run = nullptr;
}

bool CChannelLibrary::Write(const std::string& record) const
{
    return m_write != nullptr && m_write(record.data(), static_cast<std::int32_t>(record.size())) == 1;
}

bool CChannelLibrary::Run() const
{
    return m_run != nullptr && m_run() != 0;
}

}  // namespace testsupport
