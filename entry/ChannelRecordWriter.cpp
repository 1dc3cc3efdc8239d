// The collectors' records go to the channel's "write" through the collectors' adapter.
#include "collect/RecordWriter.h"
#include "entry/TavrixAdapter.h"

namespace {

class CChannelRecordWriter final : public IRecordWriter
{
public:
    bool Write(const char* data, std::int32_t length) override
    {
        return CTavrixAdapter::CollectorsAdapter().Write(data, length);
    }
};

}  // namespace

IRecordWriter& ChannelRecordWriter()
{
    static CChannelRecordWriter writer;
    return writer;
}
