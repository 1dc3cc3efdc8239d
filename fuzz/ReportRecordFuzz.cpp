// A log line through the split and the record builder, under a task whose separator,
// Mobilesize and Index come from the input too. The line path (views, reused buffers) must agree
// with the plain form on every input: same verdict, same record, and an overrun exactly where
// the plain form raises std::out_of_range.
//
// Input layout: byte 0 low two bits + 1 = separator length (bit 2 set: empty separator),
// byte 1 = Mobilesize - 2 (so -2 to 253), byte 2 = number of Index entries (mod 6), then one
// byte per Index entry (position = byte mod 20 - 2; 250 and up give a non-number), then the
// separator's bytes, then the line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collect/CollectTesselLog.h"
#include "policy/LogTaskConfig.h"

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "FINDING: %s: %s\n", what, detail.c_str());
    std::abort();
}

struct Reader
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool Byte(std::uint8_t& out)
    {
        if (at >= size)
            return false;
        out = data[at++];
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in{data, size};
    std::uint8_t flags = 0;
    std::uint8_t mobile = 0;
    std::uint8_t indexCount = 0;
    if (!in.Byte(flags) || !in.Byte(mobile) || !in.Byte(indexCount))
        return 0;

    LogTaskConfig task;
    task.Enable = true;
    task.ReportDataTyPe = "t";
    task.Mobilesize = static_cast<std::int32_t>(mobile) - 2;
    for (unsigned i = 0; i < indexCount % 6u; ++i)
    {
        std::uint8_t entry = 0;
        if (!in.Byte(entry))
            return 0;
        if (!task.Index.empty())
            task.Index += i % 2 == 0 ? ";" : " ; ";
        task.Index += entry >= 250 ? std::string("x") : std::to_string(static_cast<int>(entry % 20) - 2);
    }
    const std::size_t separatorLength = (flags & 4u) != 0 ? 0 : (flags & 3u) + 1;
    for (std::size_t i = 0; i < separatorLength; ++i)
    {
        std::uint8_t byte = 0;
        if (!in.Byte(byte))
            return 0;
        task.SpliteStringRule += static_cast<char>(byte);
    }
    const std::string line(reinterpret_cast<const char*>(data) + in.at, size - in.at);

    CCollectTesselLog collector;
    collector.refreshPolicy(task);

    std::vector<FieldView> views;
    const SplitOutcome outcome = collector.SplitLine(line, views);
    std::string record;
    if (outcome == SplitOutcome::Accepted)
    {
        collector.AppendReportRecord(views, record);
        // The record never outgrows its worst case: the type, one "|" per column, three bytes
        // per line byte for every time a field is selected.
        const std::size_t columns = collector.IndexList().empty() ? views.size() : collector.IndexList().size();
        const std::size_t repeats = collector.IndexList().empty() ? 1 : collector.IndexList().size();
        if (record.size() > task.ReportDataTyPe.size() + columns + 3 * line.size() * repeats)
            Finding("record larger than its worst case", std::to_string(record.size()));
    }

    std::vector<std::string> fields;
    bool accepted = false;
    bool overrun = false;
    try
    {
        accepted = collector.SplitLineToFields(line, fields);
    }
    catch (const std::out_of_range&)
    {
        overrun = true;
    }

    if (overrun != (outcome == SplitOutcome::Overrun))
        Finding("overrun verdicts differ", task.SpliteStringRule + " / " + std::to_string(task.Mobilesize));
    if (overrun)
        return 0;
    if (accepted != (outcome == SplitOutcome::Accepted))
        Finding("acceptance verdicts differ", std::to_string(fields.size()) + " fields");
    if (fields.size() != views.size())
        Finding("field counts differ", std::to_string(fields.size()) + " vs " + std::to_string(views.size()));
    if (accepted && collector.BuildReportRecord(fields) != record)
        Finding("records differ", record);

    // The upload step on a copy of exactly the line, so that any read past it is caught.
    std::unique_ptr<char[]> exact(new char[line.size()]);
    std::copy(line.begin(), line.end(), exact.get());
    // Both ways of encoding a task whose columns take fields in the order of the line.
    for (bool wholeLine : {true, false})
    {
        collector.SetWholeLinePath(wholeLine);
        std::string_view uploaded;
        const SplitOutcome uploadOutcome =
            collector.BuildUploadRecord(std::string_view(exact.get(), line.size()), 0, uploaded);
        if (uploadOutcome != outcome)
            Finding("upload verdict differs", std::to_string(static_cast<int>(uploadOutcome)));
        if (uploadOutcome == SplitOutcome::Accepted && uploaded != record)
            Finding("upload record differs", std::string(uploaded));
    }
    return 0;
}
