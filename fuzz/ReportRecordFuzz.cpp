// A log line through the split and every record form, under a task whose separator, Mobilesize
// and Index come from the input too. The field split, every form that can take the task and the
// named operations (SplitLineToFields, BuildReportRecord) must agree with the tests' reference of
// the record rules on every input: same verdict, same fields, same record, and an overrun
// exactly where SplitLineToFields raises std::out_of_range.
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
#include "fuzz/FuzzInput.h"
#include "support/RecordPaths.h"
#include "support/RecordReference.h"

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

    const testsupport::ReferenceResult expected =
        testsupport::ReferenceRecord(testsupport::ReferenceTaskOf(task), line);

    std::vector<FieldView> views;
    const SplitOutcome outcome = collector.RecordBuilder().SplitLine(line, views);
    if (testsupport::ToReference(outcome) != expected.outcome)
        Finding("split verdict differs from the reference", testsupport::ReferenceOutcomeName(expected.outcome));
    if (outcome != SplitOutcome::Overrun)
    {
        if (views.size() != expected.fields.size())
            Finding("field counts differ", std::to_string(views.size()) + " vs " + std::to_string(expected.fields.size()));
        for (std::size_t i = 0; i < views.size(); ++i)
        {
            std::string text(views[i].text);
            if (views[i].dropQuotes)
                text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
            if (text != expected.fields[i])
                Finding("a field differs", std::to_string(i));
        }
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
    if (overrun != (expected.outcome == testsupport::ReferenceOutcome::Overrun))
        Finding("overrun verdicts differ", task.SpliteStringRule + " / " + std::to_string(task.Mobilesize));
    if (overrun)
        return 0;
    if (accepted != (expected.outcome == testsupport::ReferenceOutcome::Accepted))
        Finding("acceptance verdicts differ", std::to_string(fields.size()) + " fields");
    if (fields != expected.fields)
        Finding("SplitLineToFields fields differ", std::to_string(fields.size()));
    if (accepted && collector.BuildReportRecord(fields) != expected.record)
        Finding("BuildReportRecord differs", expected.record);

    // Every form, on a copy of exactly the line, so that any read past it is caught.
    std::unique_ptr<char[]> exact(new char[line.size()]);
    std::copy(line.begin(), line.end(), exact.get());
    for (RecordForm form : {RecordForm::Field, RecordForm::Run, RecordForm::WholeLine})
    {
        const auto builder = MakeRecordBuilderOfForm(collector.RecordBuilder().Task(), form);
        if (builder == nullptr)
            continue;
        std::string_view built;
        const SplitOutcome builtOutcome = builder->BuildRecord(std::string_view(exact.get(), line.size()), 0, built);
        if (testsupport::ToReference(builtOutcome) != expected.outcome)
            Finding("a form's verdict differs", RecordFormName(form));
        if (builtOutcome == SplitOutcome::Accepted && built != expected.record)
            Finding("a form's record differs", RecordFormName(form));
    }
    return 0;
}
