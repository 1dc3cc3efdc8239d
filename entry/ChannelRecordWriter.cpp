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
    // Never destroyed: at the end of the process a collector still in a read may write after
    // the static objects are gone.
    static CChannelRecordWriter* writer = new CChannelRecordWriter;
    return *writer;
}
