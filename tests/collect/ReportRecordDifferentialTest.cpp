// The field split, every record form and the module's named operations against the tests'
// reference of the record rules, on many random tasks and lines rich in separators, quotes and
// odd bytes.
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
#include "collect/ProcessorFeatures.h"
#include "support/RecordPaths.h"
#include "support/RecordReference.h"
#include "support/TestSupport.h"

namespace {

using Task = testsupport::ReferenceTask;
using Outcome = testsupport::ReferenceOutcome;
using Result = testsupport::ReferenceResult;

// --- the module under test ---

// A record form, on a copy of the line in a buffer of its own: exactly the line (so that a read
// past it is caught by the address checker), or the line and `readable` bytes of noise after it,
// as the reader's buffer holds them.
Result RunForm(CRecordBuilder& builder, const std::string& line, std::size_t readable, std::mt19937& noise)
{
    const std::unique_ptr<char[]> buffer = testsupport::CopyWithNoiseAfter(line, readable, noise);
    Result result;
    std::string_view record;
    // The view ends at the line; readable tells the builder how many bytes behind it may be
    // touched without being input. A form that lets the noise there into the record disagrees with
    // the reference.
    const SplitOutcome outcome = builder.BuildRecord(std::string_view(buffer.get(), line.size()), readable, record);
    result.outcome = testsupport::ToReference(outcome);
    // The record is a view that does not own its bytes, so it is copied before the builder takes
    // another line.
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
        task.separator.clear();
        if (Chance(25))
        {
            // The usual task: a comma and an advance of one.
            task.separator = ",";
            task.mobileSize = 1;
        }
        else
        {
            // Separator length and advance are drawn apart, so the advance may fall short of the
            // separator, match it or reach into the next field. Zero and negative advances are not
            // drawn here; the split rows of ReportRecordTest hold those.
            const int separatorLength = Chance(5) ? 0 : Between(1, 3);
            for (int i = 0; i < separatorLength; ++i)
                task.separator += Pick(",;\"| a");
            task.mobileSize = Between(1, 4);
        }
        task.type = Chance(10) ? "" : std::string("R") + Pick("xyz| %");
        // About 30 % of the tasks take ascending runs, 0.7 * 0.7 = 49 % a mix of odd entries, and
        // the remaining 21 % keep an empty Index, which uploads every field.
        if (Chance(30))
        {
            // Ascending runs of positions, as real tasks pick their columns; some run past the
            // last field.
            const int runs = Between(1, 3);
            // Now and then far into a wide line, past the first 64 and 128 fields.
            int position = Chance(15) ? Between(50, 140) : Between(0, 4);
            // Runs do not repeat a position or go back: a run of 3 from position 2 gives 2;3;4 and
            // leaves 5, and a step of at least 1 starts the next run at 6 or later. A repeated
            // column would leave the task to the field form alone.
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

    // About 40 % of the lines are loose bytes, the rest are fields joined by the separator. The
    // field count is a rough aim, since the content may hold separators of its own.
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
        // At the line's end, an advance as long as the separator just ends the line and a longer
        // one can overrun it, so this helps to reach the Overrun outcome.
        if (Chance(15))
            line += task.separator;
        return line;
    }

private:
    int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }
    bool Chance(int percent) { return Between(1, 100) <= percent; }
    // The alphabet must not be empty: the range would be 0 to -1, which the distribution does not
    // allow.
    char Pick(const std::string& alphabet)
    {
        return alphabet[static_cast<std::size_t>(Between(0, static_cast<int>(alphabet.size()) - 1))];
    }
    char LineByte()
    {
        // Repeated characters are weights: a comma comes up 3 times in 23. The zero byte is added
        // apart because building a string from a literal stops at the first one.
        static const std::string alphabet = std::string(",,,;;\"\"\"|| \r\t%ab09Z\x80\xFF\xC3") + '\0';
        return Pick(alphabet);
    }
    std::string IndexEntry()
    {
        // The odd spellings lean on the number rules: "x" counts as field 0, blanks, signs and
        // trailing letters are tolerated, and positions below 0 or past the last field give an
        // empty column.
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

    // The one source of chance in the class, so a seed replays the same tasks and lines as long as
    // the draws keep their order: adding or dropping one changes those that follow. The
    // distributions may also differ between standard libraries.
    std::mt19937 m_random;
};

std::string Visible(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text)
    {
        // Where char is signed, 0xC3 would be -61 and index hex below its start. As 195 it gives
        // 12 and 3, printed as C3.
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

// Seed and task number find the case again through HARVEX_DIFF_SEED; the settings and the escaped
// line are enough to copy it into a table row.
std::string Describe(std::uint32_t seed, int taskNumber, const Task& task, const std::string& line)
{
    return "seed " + std::to_string(seed) + ", task " + std::to_string(taskNumber) + ": separator " +
           Visible(task.separator) + ", Mobilesize " + std::to_string(task.mobileSize) + ", type " +
           Visible(task.type) + ", Index " + Visible(task.index) + "\n  line " + Visible(line);
}

TEST(ReportRecordDifferential, EveryFormAgreesWithTheReference)
{
    std::uint32_t seed = 20240611;
    // Text that is not a number becomes seed 0 through strtoul, and the run goes on with that.
    if (const char* chosen = std::getenv("HARVEX_DIFF_SEED"))
        seed = static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 10));
    Generator generator(seed);
    // The noise has its own stream, so a change in how much of it is drawn leaves the generated
    // tasks and lines alone.
    std::mt19937 noise(seed);
    constexpr int kTasks = 4000;
    constexpr int kLinesPerTask = 8;

    int outcomes[3] = {0, 0, 0};
    int selectedRecords = 0;
    // Indexed by the enumerator's value, so the values of RecordForm have to stay within 0 to 2.
    int formRecords[3] = {0, 0, 0};  // accepted records each form built
    std::vector<FieldView> views;  // reused across lines, as the collector reuses its own
    for (int taskNumber = 0; taskNumber < kTasks; ++taskNumber)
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
        // Every form that can take the task, each with its own buffers reused from line to line.
        std::vector<std::unique_ptr<CRecordBuilder>> forms;
        // The forms are built from the task as the collector read it, so a difference lies in the
        // form and not in the reading of the settings. A form that cannot take the task gives null
        // and is left out.
        for (RecordForm form : {RecordForm::Field, RecordForm::Run, RecordForm::WholeLine})
        {
            if (auto builder = MakeRecordBuilderOfForm(collector->RecordBuilder().Task(), form))
                forms.push_back(std::move(builder));
        }

        for (int lineNumber = 0; lineNumber < kLinesPerTask; ++lineNumber)
        {
            const std::string line = generator.MakeLine(task);
            const Result expected = testsupport::ReferenceRecord(task, line);
            const Result linePath = testsupport::RunBuilderSplit(collector->RecordBuilder(), line, views);
            const Result plain = testsupport::RunNamedOperations(*collector, line);

            // The outcome comes first, for fields and record mean little when it differs. ASSERT
            // ends the run at the first disagreement, whose message holds what is needed to repeat
            // it.
            ASSERT_STREQ(Name(linePath.outcome), Name(expected.outcome))
                << "field split, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(linePath.fields, expected.fields) << "field split, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(linePath.record, expected.record) << "field split, " << Describe(seed, taskNumber, task, line);
            for (const auto& builder : forms)
            {
                // With 0 the builder may not touch a byte past the line; with 64 it may read ahead
                // and must still give the same record.
                for (std::size_t readable : {std::size_t(0), std::size_t(64)})
                {
                    const Result built = RunForm(*builder, line, readable, noise);
                    ASSERT_STREQ(Name(built.outcome), Name(expected.outcome))
                        << RecordFormName(builder->Form()) << " form, readable " << readable << ", "
                        << Describe(seed, taskNumber, task, line);
                    ASSERT_EQ(built.record, expected.record)
                        << RecordFormName(builder->Form()) << " form, readable " << readable << ", "
                        << Describe(seed, taskNumber, task, line);
                }
                if (expected.outcome == Outcome::Accepted)
                    ++formRecords[static_cast<int>(builder->Form())];
            }
            // The collector's own upload step, through the form it chose.
            const Result uploaded = RunForm(collector->RecordBuilder(), line, 0, noise);
            ASSERT_EQ(uploaded.record, expected.record) << "chosen form, " << Describe(seed, taskNumber, task, line);
            ASSERT_STREQ(Name(plain.outcome), Name(expected.outcome))
                << "plain, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(plain.fields, expected.fields) << "plain, " << Describe(seed, taskNumber, task, line);
            ASSERT_EQ(plain.record, expected.record) << "plain, " << Describe(seed, taskNumber, task, line);

            ++outcomes[static_cast<int>(expected.outcome)];
            if (expected.outcome == Outcome::Accepted && !task.index.empty())
                ++selectedRecords;
        }
    }
    // The generator must keep reaching every outcome, or the comparison proves little.
    const int total = kTasks * kLinesPerTask;
    EXPECT_GT(outcomes[static_cast<int>(Outcome::Accepted)], total / 10) << "seed " << seed;
    EXPECT_GT(outcomes[static_cast<int>(Outcome::Rejected)], total / 10) << "seed " << seed;
    EXPECT_GT(outcomes[static_cast<int>(Outcome::Overrun)], total / 20) << "seed " << seed;
    EXPECT_GT(selectedRecords, total / 20) << "seed " << seed;
    EXPECT_GT(formRecords[static_cast<int>(RecordForm::Field)], total / 10) << "seed " << seed;
    EXPECT_GT(formRecords[static_cast<int>(RecordForm::Run)], total / 20) << "seed " << seed;
    // Without the encoder there may be no whole-line builder, and its count would stay 0.
    if (DetectedProcessorFeatures().wholeLineEncoder)
    {
        EXPECT_GT(formRecords[static_cast<int>(RecordForm::WholeLine)], total / 40) << "seed " << seed;
    }
}

}  // namespace
