#pragma once
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "platform/DynamicLibrary.h"
#include "entry/TavrixAdapter.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"

// A collector over a temporary host directory, uploading through the real reference channel.
class CollectorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testsupport::CopyFileTo(testsupport::BinDir() + "/" + LibraryFileName("tavrix"), m_host.file(LibraryFileName("tavrix")));
        ASSERT_TRUE(CTavrixAdapter::CollectorsAdapter().Load());
        testsupport::MakeDirectories(m_host.file("log/fw"));
        m_collector = MakeCollector();
    }

    // Record type "t" over the product "fw", every field in its record (no Index).
    LogTaskConfig Task() const { return testsupport::TaskConfig(testsupport::MakeTask("t", "fw", "", "")); }
    std::unique_ptr<CCollectTesselLog> MakeCollector(const LogTaskConfig* task = nullptr) const
    {
        auto collector = std::make_unique<CCollectTesselLog>();
        collector->refreshPolicy(task != nullptr ? *task : Task());
        return collector;
    }

    // A line of 14 fields whose first field is `id`.
    static std::string Line(const std::string& id) { return id + ",a,b,c,d,e,f,g,h,i,j,k,l,m"; }
    static std::string Lines(const std::string& prefix, int from, int to)
    {
        std::string text;
        for (int i = from; i < to; ++i)
            text += Line(prefix + std::to_string(i)) + "\n";
        return text;
    }
    // The ids (first field) of every record delivered so far, in order.
    std::vector<std::string> Delivered() const
    {
        std::vector<std::string> ids;
        for (const std::string& record : testsupport::ReadRecordLines(m_host.file("tavrix/out/records.log")))
        {
            const auto first = record.find('|');
            const auto second = record.find('|', first + 1);
            ids.push_back(record.substr(first + 1, second - first - 1));
        }
        return ids;
    }
    static std::vector<std::string> Ids(const std::string& prefix, int from, int to)
    {
        std::vector<std::string> ids;
        for (int i = from; i < to; ++i)
            ids.push_back(prefix + std::to_string(i));
        return ids;
    }
    std::string LogFile(const std::string& name) const { return m_host.file("log/fw/" + name); }
    std::string DataFile(const std::string& name) const { return m_host.file("data/fw/" + name); }

    testsupport::ScopedHostDirectory m_host;
    testsupport::CapturedLog m_log;
    std::unique_ptr<CCollectTesselLog> m_collector;
};
