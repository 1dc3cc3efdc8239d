#include "support/ChannelLibrary.h"

#include <dlfcn.h>

#include "support/TestSupport.h"

namespace testsupport {

bool CChannelLibrary::Load(std::string& error)
{
    if (m_handle != nullptr)
        return true;
    const std::string library = m_directory + "/libtavrix.so";
    CopyFile(BinDir() + "/libtavrix.so", library);
    m_handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr)
    {
        error = ::dlerror();
        return false;
    }
    m_write = reinterpret_cast<WriteEntry>(::dlsym(m_handle, "write"));
    m_run = reinterpret_cast<RunEntry>(::dlsym(m_handle, "run"));
    if (m_write == nullptr || m_run == nullptr)
    {
        error = "the library lacks \"write\" or \"run\"";
        Unload();
        return false;
    }
    return true;
}

void CChannelLibrary::Unload()
{
    if (m_handle != nullptr)
        ::dlclose(m_handle);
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
