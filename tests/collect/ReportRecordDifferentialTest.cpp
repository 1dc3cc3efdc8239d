// The line path, the upload step and the plain form against a reference written here as plainly
// as it can be, on many random tasks and lines rich in separators, quotes and odd bytes.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "collect/WholeLineEncoder.h"
#include "support/TestSupport.h"

namespace {

struct Task
{
    std::string separator;
    std::int32_t mobileSize = 1;
    std::string type;
    std::string index;
};

enum class Outcome
{
    Accepted,
    Rejected,
    Overrun,
};

struct Result
{
    Outcome outcome = Outcome::Rejected;
    std::vector<std::string> fields;  // empty on an overrun
    std::string record;               // accepted lines only
};

// --- the reference ---

std::string ReferenceEncode(const std::string& text)
{
    const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'))
        {
            out += c;
        }
        else
        {
            out += '%';
            out += hex[byte / 16];
            out += hex[byte % 16];
        }
    }
    return out;
}

std::vector<long> ReferenceIndex(const std::string& text)
{
    std::vector<long> positions;
    std::string entry;
    const auto finish = [&] {
        std::size_t begin = 0;
        std::size_t end = entry.size();
        while (begin < end && std::isspace(static_cast<unsigned char>(entry[begin])))
            ++begin;
        while (end > begin && std::isspace(static_cast<unsigned char>(entry[end - 1])))
            --end;
        if (end > begin)
            positions.push_back(std::atoi(entry.substr(begin, end - begin).c_str()));
        entry.clear();
    };
    for (char c : text)
    {
        if (c == ';')
            finish();
        else
            entry += c;
    }
    finish();
    return positions;
}

Result ReferenceRun(const Task& task, const std::string& line)
{
    Result result;
    std::string rest = line;
    while (!rest.empty())
    {
        const std::size_t match = rest.find(task.separator);
        if (match == std::string::npos)
        {
            std::string last = rest;
            if (last[0] == '"')
                last = last.substr(1);
            if (!last.empty() && last[last.size() - 1] == '"')
                last = last.substr(0, last.size() - 1);
            result.fields.push_back(last);
            break;
        }
        std::string field;
        for (char c : rest.substr(0, match))
        {
            if (c != '"')
                field += c;
        }
        result.fields.push_back(field);
        const std::size_t next = match + static_cast<std::size_t>(task.mobileSize);
        if (next > rest.size())
        {
            result.outcome = Outcome::Overrun;
            result.fields.clear();
            return result;
        }
        rest = rest.substr(next);
    }
    if (result.fields.size() < 14)
    {
        result.outcome = Outcome::Rejected;
        return result;
    }
    result.outcome = Outcome::Accepted;
    result.record = task.type;
    if (task.index.find_first_not_of("; \t") == std::string::npos)
    {
        for (const std::string& field : result.fields)
            result.record += "|" + ReferenceEncode(field);
    }
    else
    {
        for (long position : ReferenceIndex(task.index))
        {
            result.record += "|";
            if (position >= 0 && position < static_cast<long>(result.fields.size()))
                result.record += ReferenceEncode(result.fields[position]);
        }
    }
    return result;
}

// --- the two forms under test ---

Result RunPlain(CCollectTesselLog& collector, const std::string& line)
{
    Result result;
    try
    {
        const bool accepted = collector.SplitLineToFields(line, result.fields);
        result.outcome = accepted ? Outcome::Accepted : Outcome::Rejected;
        if (accepted)
            result.record = collector.BuildReportRecord(result.fields);
    }
    catch (const std::out_of_range&)
    {
        result.outcome = Outcome::Overrun;
        result.fields.clear();
    }
    return result;
}

Result RunLinePath(const CCollectTesselLog& collector, const std::string& line, std::vector<FieldView>& views)
{
    Result result;
    const SplitOutcome outcome = collector.SplitLine(line, views);
    result.outcome = outcome == SplitOutcome::Accepted   ? Outcome::Accepted
                     : outcome == SplitOutcome::Rejected ? Outcome::Rejected
                                                         : Outcome::Overrun;
    if (result.outcome == Outcome::Overrun)
        return result;
    for (const FieldView& view : views)
    {
        std::string text(view.text);
        if (view.dropQuotes)
        {
            std::string kept;
            for (char c : text)
            {
                if (c != '"')
                    kept += c;
            }
            text = kept;
        }
        result.fields.push_back(text);
    }
    if (result.outcome == Outcome::Accepted)
        collector.AppendReportRecord(views, result.record);
    return result;
}

// The collector's upload step, on a copy of the line in a buffer of its own: exactly the line
// (so that a read past it is caught by the address checker), or the line and `readable` bytes
// of noise after it, as the reader's buffer holds them.
Result RunUpload(CCollectTesselLog& collector, const std::string& line, std::size_t readable, std::mt19937& noise)
{
    const std::unique_ptr<char[]> buffer = testsupport::CopyWithNoiseAfter(line, readable, noise);
    Result result;
    std::string_view record;
    const SplitOutcome outcome =
        collector.BuildUploadRecord(std::string_view(buffer.get(), line.size()), readable, record);
    result.outcome = outcome == SplitOutcome::Accepted   ? Outcome::Accepted
                     : outcome == SplitOutcome::Rejected ? Outcome::Rejected
                                                         : Outcome::Overrun;
    if (result.outcome == Outcome::Accepted)
        result.record = std::string(record);
    return result;
}

// --- random tasks and lines ---

class Generator
{
public:
    explicit Generator(std::uint32_t seed) : m_random(seed) {}

    Task MakeTask()
    {
        Task task;
        if (Chance(25))
        {
            // The usual task: a comma and an advance of one.
            task.separator = ",";
            task.mobileSize = 1;
        }
        else
        {
            const int separatorLength = Chance(5) ? 0 : Between(1, 3);
            for (int i = 0; i < separatorLength; ++i)
                task.separator += Pick(",;\"| a");
            task.mobileSize = Between(1, 4);
        }
        task.type = Chance(10) ? "" : std::string("R") + Pick("xyz| %");
        if (Chance(30))
        {
            // Ascending runs of positions, as real tasks pick their columns; some run past the
            // last field.
            const int runs = Between(1, 3);
            // Now and then far into a wide line, past the first 64 and 128 fields.
            int position = Chance(15) ? Between(50, 140) : Between(0, 4);
            for (int run = 0; run < runs; ++run)
            {
                const int length = Between(1, 8);
                for (int i = 0; i < length; ++i)
                {
                    if (!task.index.empty())
                        task.index += ";";
                    task.index += std::to_string(position++);
                }
                position += Between(1, 6);
            }
        }
        else if (!Chance(30))
        {
            const int entries = Between(1, 6);
            for (int i = 0; i < entries; ++i)
            {
                if (i > 0)
                    task.index += Chance(10) ? ";;" : ";";
                task.index += IndexEntry();
            }
        }
        return task;
    }

    std::string MakeLine(const Task& task)
    {
        std::string line;
        if (Chance(40))
        {
            const int length = Between(0, 80);
            for (int i = 0; i < length; ++i)
                line += LineByte();
            return line;
        }
        // Fields joined by the task's separator, so that many lines reach 14 fields; a few
        // lines are wide.
        const int count = Chance(8) ? Between(60, 200) : Between(10, 22);
        for (int i = 0; i < count; ++i)
        {
            if (i > 0)
                line += task.separator;
            const bool quoted = Chance(20);
            if (quoted)
                line += '"';
            const int length = Between(0, Chance(10) ? 60 : 5);
            for (int j = 0; j < length; ++j)
                line += LineByte();
            if (quoted)
                line += '"';
        }
        if (Chance(15))
            line += task.separator;
        return line;
    }

private:
    int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool Chance(int percent) { return Between(1, 100) <= percent; }
    char Pick(const std::string& alphabet)
    {
        return alphabet[static_cast<std::size_t>(Between(0, static_cast<int>(alphabet.size()) - 1))];
    }
    char LineByte()
    {
        static const std::string alphabet = std::string(",,,;;\"\"\"|| \r\t%ab09Z\x80\xFF\xC3") + '\0';
        return Pick(alphabet);
    }
    std::string IndexEntry()
    {
        switch (Between(0, 7))
        {
        case 0: return "x";
        case 1: return " " + std::to_string(Between(0, 13)) + "\t";
        case 2: return "-" + std::to_string(Between(0, 3));
        case 3: return "+" + std::to_string(Between(0, 15));
        case 4: return std::to_string(Between(0, 30)) + "ab";
        case 5: return std::to_string(Between(14, 40));
        case 6: return " ";
        default: return std::to_string(Between(0, 19));
        }
    }

    std::mt19937 m_random;
};

std::string Visible(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"')
        {
            out += c;
        }
        else
        {
            out += "\\x";
            out += hex[byte / 16];
            out += hex[byte % 16];
        }
    }
    return out + "\"";
}

const char* Name(Outcome outcome)
{
    return outcome == Outcome::Accepted ? "Accepted" : outcome == Outcome::Rejected ? "Rejected" : "Overrun";
}

std::string Describe(std::uint32_t seed, int taskNumber, const Task& task, const std::string& line)
{
    return "seed " + std::to_string(seed) + ", task " + std::to_string(taskNumber) + ": separator " +
           Visible(task.separator) + ", Mobilesize " + std::to_string(task.mobileSize) + ", type " +
           Visible(task.type) + ", Index " + Visible(task.index) + "\n  line " + Visible(line);
}

TEST(ReportRecordDifferential, EveryFormAgreesWithThePlainReference)
{
    std::uint32_t seed = 20240611;
    if (const char* chosen = std::getenv("HARVEX_DIFF_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10));
    Generator generator(seed);
    std::mt19937 noise(seed);
    constexpr int TASKS = 4000;
    constexpr int LINES_PER_TASK = 8;

    int outcomes[3] = {0, 0, 0};
    int selectedRecords = 0;
    int runPathRecords = 0;  // accepted by a task of the usual kind, a one-byte separator and an advance of one
    int wholeLineRecords = 0;  // of those, by a task whose columns take fields in the order of the line
    std::vector<FieldView> views;  // reused across lines, as the collector reuses its own
    for (int taskNumber = 0; taskNumber < TASKS; ++taskNumber)
    {
        const Task task = generator.MakeTask();
        LogTaskConfig config;
        config.Enable = true;
        config.SpliteStringRule = task.separator;
        config.Mobilesize = task.mobileSize;
        config.ReportDataTyPe = task.type;
        config.Index = task.index;
        auto collector = std::make_unique<CCollectTesselLog>();
        collector->refreshPolicy(config);
        // Tasks whose columns take fields in the order of the line may be encoded in one pass.
        FieldSelection selection;
        const bool plannedWholeLine = task.separator.size() == 1 && task.mobileSize == 1 &&
                                      PlanFieldSelection(task.separator[0], collector->IndexPositions(),
                                                         collector->IndexList().empty(), selection);

        for (int lineNumber = 0; lineNumber < LINES_PER_TASK; ++lineNumber)
        {
            const std::string line = generator.MakeLine(task);
            const Result expected = ReferenceRun(task, line);
            const Result linePath = RunLinePath(*collector, line, views);
            const Result plain = RunPlain(*collector, line);

            ASSERT_STREQ(Name(linePath.outcome), Name(expected.outcome))
                << "line path, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(linePath.fields, expected.fields) << "line path, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(linePath.record, expected.record) << "line path, " << Describe(seed, taskNumber, task, line);
            for (bool wholeLine : {true, false})
            {
                collector->SetWholeLinePath(wholeLine);
                for (std::size_t readable : {std::size_t(0), std::size_t(64)})
                {
                    const Result upload = RunUpload(*collector, line, readable, noise);
                    ASSERT_STREQ(Name(upload.outcome), Name(expected.outcome))
                        << "upload, whole line " << wholeLine << ", readable " << readable << ", "
                        << Describe(seed, taskNumber, task, line);
                    ASSERT_EQ(upload.record, expected.record)
                        << "upload, whole line " << wholeLine << ", readable " << readable << ", "
                        << Describe(seed, taskNumber, task, line);
                }
            }
            // The portable whole-line encoder, which other processors use.
            if (plannedWholeLine && expected.outcome != Outcome::Overrun)
            {
                std::string written(task.type.size() + 1 + 3 * line.size() + selection.positions.size() +
                                        URL_ENCODE_SLACK,
                                    '\0');
                std::memcpy(written.data(), task.type.data(), task.type.size());
                std::size_t fieldCount = 0;
                const char* end =
                    EncodeWholeLinePortable(written.data() + task.type.size(), line, selection, fieldCount);
                ASSERT_EQ(fieldCount, expected.fields.size()) << "portable whole line, " << Describe(seed, taskNumber, task, line);
                if (expected.outcome == Outcome::Accepted)
                {
                    written.resize(static_cast<std::size_t>(end - written.data()));
                    ASSERT_EQ(written, expected.record) << "portable whole line, " << Describe(seed, taskNumber, task, line);
                    ++wholeLineRecords;
                }
            }
            ASSERT_STREQ(Name(plain.outcome), Name(expected.outcome))
                << "plain, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(plain.fields, expected.fields) << "plain, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(plain.record, expected.record) << "plain, " << Describe(seed, taskNumber, task, line);

            ++outcomes[static_cast<int>(expected.outcome)];
            if (expected.outcome == Outcome::Accepted && !task.index.empty())
                ++selectedRecords;
            if (expected.outcome == Outcome::Accepted && task.separator.size() == 1 && task.mobileSize == 1)
                ++runPathRecords;
        }
    }
    // The generator must keep reaching every outcome, or the comparison proves little.
    const int total = TASKS * LINES_PER_TASK;
    EXPECT_GT(outcomes[static_cast<int>(Outcome::Accepted)], total / 10) << "seed " << seed;
    EXPECT_GT(outcomes[static_cast<int>(Outcome::Rejected)], total / 10) << "seed " << seed;
    EXPECT_GT(outcomes[static_cast<int>(Outcome::Overrun)], total / 20) << "seed " << seed;
    EXPECT_GT(selectedRecords, total / 20) << "seed " << seed;
    EXPECT_GT(runPathRecords, total / 20) << "seed " << seed;
    EXPECT_GT(wholeLineRecords, total / 40) << "seed " << seed;
}

}  // namespace
