// A task's Index and separator with long lines through the record path, looking for crashes and
// for records the cap should have stopped. Lines are built by repeating a short piece of the
// input, up to 2 MiB, and an Index may hold up to 1200 entries, so that one field taken many
// times asks for records of gigabytes. The record buffer's growth may be made to fail (a limit
// chosen by the input), as an exhausted heap would; run with -malloc_limit_mb so that any
// allocation larger than a record may be is a finding.
//
// Properties: a record is never larger than kMaxRecordBytes; a line is skipped only when its
// record could pass the cap or an allocation failed; a short line read after any line (skipped,
// failed or not) gives the same outcome and record as it does on a fresh collector; small
// lines agree with the tests' reference of the record rules.
//
// Input layout: byte 0: bits 0-1 separator length - 1, bit 2 whole-line path first, bits 3-5
// memory limit (0 none, k: 256 << 2k bytes); byte 1: Mobilesize - 1 (mod 4); bytes 2-3: Index
// entries (little-endian, mod 1201, 0: no Index); byte 4: pattern length - 1 (mod 8), then the
// pattern's bytes (position = byte mod 20 - 2, 250 and up: not a number), cycled over the
// entries; then the separator's bytes; bytes of the repeat count (little-endian, 2); the piece's
// length - 1 (mod 64) and its bytes; the rest of the input ends the line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "collect/CollectTesselLog.h"
#include "policy/LogTaskConfig.h"
#include "fuzz/FuzzInput.h"
#include "support/RecordPaths.h"
#include "support/RecordReference.h"

namespace {

constexpr std::size_t kMaxLine = 2u << 20;
constexpr std::size_t kCompareWithReferenceUpTo = 4096;

// The room the field-by-field path takes for the line's record: the type, one byte per
// column, three per byte of each selected field, the encoder's slack.
std::size_t RecordRoom(const CCollectTesselLog& collector, const std::vector<FieldView>& fields)
{
    const std::vector<long>& positions = collector.IndexPositions();
    std::size_t room = collector.ReportDataType().size() + kUrlEncodeSlack;
    if (positions.empty())
    {
        room += fields.size();
        for (const FieldView& field : fields)
            room += 3 * field.text.size();
        return room;
    }
    room += positions.size();
    for (const long position : positions)
    {
        if (position >= 0 && static_cast<std::size_t>(position) < fields.size())
            room += 3 * fields[static_cast<std::size_t>(position)].text.size();
    }
    return room;
}

struct Result
{
    SplitOutcome outcome;
    std::string record;
};

Result Build(CCollectTesselLog& collector, std::string_view line)
{
    std::string_view record;
    const SplitOutcome outcome = collector.BuildUploadRecord(line, 0, record);
    return Result{outcome, std::string(record)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in{data, size};
    std::uint8_t flags = 0;
    std::uint8_t mobile = 0;
    std::uint8_t countLow = 0;
    std::uint8_t countHigh = 0;
    std::uint8_t patternLength = 0;
    if (!in.Byte(flags) || !in.Byte(mobile) || !in.Byte(countLow) || !in.Byte(countHigh) || !in.Byte(patternLength))
        return 0;
    std::vector<std::uint8_t> pattern(patternLength % 8u + 1);
    for (std::uint8_t& entry : pattern)
        if (!in.Byte(entry))
            return 0;

    LogTaskConfig task;
    task.Enable = true;
    task.ReportDataTyPe = "t";
    task.Mobilesize = mobile % 4 + 1;
    const unsigned entries = (countLow | (countHigh << 8u)) % 1201u;
    for (unsigned i = 0; i < entries; ++i)
    {
        const std::uint8_t entry = pattern[i % pattern.size()];
        if (i > 0)
            task.Index += ';';
        task.Index += entry >= 250 ? std::string("x") : std::to_string(static_cast<int>(entry % 20) - 2);
    }
    for (unsigned i = 0; i < (flags & 3u) + 1; ++i)
    {
        std::uint8_t byte = 0;
        if (!in.Byte(byte))
            return 0;
        task.SpliteStringRule += static_cast<char>(byte);
    }
    std::uint8_t repeatLow = 0;
    std::uint8_t repeatHigh = 0;
    std::uint8_t pieceLength = 0;
    if (!in.Byte(repeatLow) || !in.Byte(repeatHigh) || !in.Byte(pieceLength))
        return 0;
    std::string piece;
    for (unsigned i = 0; i < pieceLength % 64u + 1; ++i)
    {
        std::uint8_t byte = 0;
        if (!in.Byte(byte))
            return 0;
        piece += static_cast<char>(byte);
    }
    const std::string tail(reinterpret_cast<const char*>(data) + in.at, size - in.at);
    const std::size_t repeats =
        std::min<std::size_t>(repeatLow | (repeatHigh << 8u), (kMaxLine - std::min(kMaxLine, tail.size())) / piece.size());
    std::string line;
    line.reserve(repeats * piece.size() + tail.size());
    for (std::size_t i = 0; i < repeats; ++i)
        line += piece;
    line += tail;

    const unsigned limitChoice = (flags >> 3) & 7u;
    const bool limited = limitChoice != 0;

    CCollectTesselLog collector;
    collector.refreshPolicy(task);
    if (limited)
        collector.SetRecordMemoryLimitForTesting(std::size_t(256) << (2 * limitChoice));

    std::vector<FieldView> fields;
    const SplitOutcome split = collector.RecordBuilder().SplitLine(line, fields);
    const std::size_t room = split == SplitOutcome::Accepted ? RecordRoom(collector, fields) : 0;

    // A short line after every build: the buffers it leaves must still give the right record.
    std::string shortLine = "s";
    for (int i = 0; i < 13; ++i)
        shortLine += task.SpliteStringRule + "f";
    CCollectTesselLog fresh;
    fresh.refreshPolicy(task);
    const Result expectedShort = Build(fresh, shortLine);

    const bool wholeLineFirst = (flags & 4u) != 0;
    std::vector<Result> results;
    for (const bool wholeLine : {wholeLineFirst, !wholeLineFirst})
    {
        collector.SetWholeLinePath(wholeLine);
        const Result result = Build(collector, line);
        if (result.outcome == SplitOutcome::Skipped)
        {
            // The whole-line path sizes its buffer before it counts the fields, so a failed
            // growth may also skip a line the split would reject.
            if (split != SplitOutcome::Accepted && !limited)
                Finding("a line the split does not accept was skipped", std::to_string(line.size()));
            if (!limited && room <= kMaxRecordBytes)
                Finding("a line whose record fits the cap was skipped", std::to_string(room));
            if (!result.record.empty())
                Finding("a skipped line left a record", std::to_string(result.record.size()));
        }
        else
        {
            if (result.outcome != split)
                Finding("the upload verdict differs from the split's", std::to_string(static_cast<int>(result.outcome)));
            if (result.record.size() > kMaxRecordBytes)
                Finding("a record larger than the cap", std::to_string(result.record.size()));
            if (result.outcome == SplitOutcome::Accepted && room > kMaxRecordBytes)
                Finding("a record whose room passes the cap was built", std::to_string(room));
        }
        results.push_back(result);

        // Without the limit, so that only what the long line left behind can make it differ.
        collector.SetRecordMemoryLimitForTesting(SIZE_MAX);
        const Result afterwards = Build(collector, shortLine);
        if (limited)
            collector.SetRecordMemoryLimitForTesting(std::size_t(256) << (2 * limitChoice));
        if (afterwards.outcome != expectedShort.outcome || afterwards.record != expectedShort.record)
            Finding("a short line after a long one gives another record", afterwards.record);
    }
    if (!limited && (results[0].outcome != results[1].outcome || results[0].record != results[1].record))
        Finding("the whole-line and run-by-run paths disagree", std::to_string(line.size()));

    if (line.size() <= kCompareWithReferenceUpTo && results[0].outcome == SplitOutcome::Accepted)
    {
        const testsupport::ReferenceResult expected =
            testsupport::ReferenceRecord(testsupport::ReferenceTaskOf(task), line);
        if (expected.outcome != testsupport::ReferenceOutcome::Accepted)
            Finding("the reference does not accept an accepted line", line);
        if (expected.record != results[0].record)
            Finding("the record differs from the reference's", results[0].record);
    }
    return 0;
}
