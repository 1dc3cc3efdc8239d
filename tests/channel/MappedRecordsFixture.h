#pragma once
// The fixture of the tests of records.log written through a mapping, or only counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

#include "platform/ChannelFile.h"
#include "platform/DynamicLibrary.h"
#include "support/TestSupport.h"
#include "tests/channel/ChannelTestSystem.h"

namespace tavrixtest {

using namespace testsupport;

using WriteEntry = int (*)(const char*, std::int32_t);
using StopEntry = int (*)();

inline std::uint64_t SizeOf(const std::string& path)
{
    CChannelFile file;
    std::uint64_t size = 0;
    return file.Open(path, CChannelFile::Access::Read) == CChannelFile::OpenResult::Opened && file.Size(size) ? size : 0;
}

inline bool Exists(const std::string& path)
{
    return ChannelPathExists(path);
}

// Kilobytes of file pages mapped into this process ("RssFile"); -1 where the system does not
// show it (Linux alone has /proc/self/status).
inline long MappedFileKb()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
    {
        if (word == "RssFile:")
        {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

inline std::string Record(int n, std::size_t length)
{
    std::string record = std::to_string(n) + ":";
    record.resize(length, static_cast<char>('a' + n % 26));
    return record;
}

// The channel library of a scratch host directory, with `variable` set to "records.log".
class ChannelLibraryTest : public ::testing::Test
{
protected:
    explicit ChannelLibraryTest(const char* variable) : m_variable(variable) {}
    void SetUp() override { SetTestVariable(m_variable, "records.log"); }
    void TearDown() override
    {
        Unload();
        UnsetTestVariable(m_variable);
    }

    std::string Records() const { return m_host.file("tavrix/out/records.log"); }
    std::string Length() const { return Records() + ".length"; }

    void Load()
    {
        const std::string library = m_host.file(LibraryFileName("tavrix"));
        CopyFile(BinDir() + "/" + LibraryFileName("tavrix"), library);
        m_library = LoadDynamicLibrary(library);
        ASSERT_NE(m_library, nullptr) << LastLibraryError();
        m_write = reinterpret_cast<WriteEntry>(FindLibraryExport(m_library, "write"));
        m_stop = reinterpret_cast<StopEntry>(FindLibraryExport(m_library, "stop"));
        ASSERT_NE(m_write, nullptr);
        ASSERT_NE(m_stop, nullptr);
    }
    // Released as the module releases it ("stop", then unloaded): the channel is destroyed,
    // which closes its files.
    void Unload()
    {
        if (m_library != nullptr)
        {
            m_stop();
            FreeDynamicLibrary(m_library);
        }
        m_library = nullptr;
        m_write = nullptr;
    }
    bool Write(const std::string& record)
    {
        return m_write(record.data(), static_cast<std::int32_t>(record.size())) == 1;
    }

    const char* m_variable;
    TempDir m_host;
    LibraryHandle m_library = nullptr;
    WriteEntry m_write = nullptr;
    StopEntry m_stop = nullptr;
};

class MappedRecordsTest : public ChannelLibraryTest
{
protected:
    MappedRecordsTest() : ChannelLibraryTest("TAVRIX_MAPPED") {}
};

class CountedRecordsTest : public ChannelLibraryTest
{
protected:
    CountedRecordsTest() : ChannelLibraryTest("TAVRIX_COUNTED") {}

    // Lines and bytes "records.log.count" holds; {-1, -1} when it is missing or of another size.
    std::pair<std::int64_t, std::int64_t> Counts() const
    {
        const std::string text = ReadFile(Records() + ".count");
        std::uint64_t counts[2] = {};
        if (text.size() != sizeof counts)
            return {-1, -1};
        std::memcpy(counts, text.data(), sizeof counts);
        return {static_cast<std::int64_t>(counts[0]), static_cast<std::int64_t>(counts[1])};
    }
};

}  // namespace tavrixtest
