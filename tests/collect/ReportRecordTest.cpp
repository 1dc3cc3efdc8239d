// The split, the record and the percent-encoding: every table row runs through the module's
// named operations (SplitLineToFields, BuildReportRecord), the field split, and every record
// form that can take the row's task, and each must give the expected result.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "platform/DynamicLibrary.h"
#include "collect/ProcessorFeatures.h"
#include "entry/TavrixAdapter.h"
#include "support/RecordPaths.h"
#include "support/RecordReference.h"
#include "support/TestSupport.h"

using namespace std::string_literals;

// The form's name where a parameterised test prints its parameter.
static void PrintTo(RecordForm form, std::ostream* out)
{
    *out << RecordFormName(form);
}

namespace {

// These are the settings that the rows vary. Left alone they describe the usual task: one comma,
// an advance of one, type T and, with the Index empty, every field uploaded.
struct TaskSettings
{
    std::string separator = ",";
    std::int32_t mobileSize = 1;
    std::string type = "T";
    std::string index;
};

std::unique_ptr<CCollectTesselLog> MakeCollector(const TaskSettings& settings)
{
    LogTaskConfig task;
    task.Enable = true;
    task.FileName = "product";
    task.FilePath = "data/";
    task.LogName = "current.log";
    task.RegistryLocation = "product";
    task.Matchrule = "*.log";
    task.SpliteStringRule = settings.separator;
    task.Mobilesize = settings.mobileSize;
    task.ReportDataTyPe = settings.type;
    task.Index = settings.index;
    auto collector = std::make_unique<CCollectTesselLog>();
    // The record form is chosen from the task here, so the settings must be complete before this
    // call.
    collector->refreshPolicy(task);
    return collector;
}

// Outcomes are compared by name so that a failure prints a word and not a number. The switch has
// no default, which lets a compiler point out an outcome that is added but not named here.
const char* OutcomeName(SplitOutcome outcome)
{
    switch (outcome)
    {
    case SplitOutcome::Accepted: return "Accepted";
    case SplitOutcome::Rejected: return "Rejected";
    case SplitOutcome::Overrun: return "Overrun";
    case SplitOutcome::Skipped: return "Skipped";
    case SplitOutcome::Refused: return "Refused";
    }
    return "?";
}

// The outcome and record a builder gives for `line`, copied into a block of exactly its size
// (a read past it is caught by the address checker).
std::pair<std::string, std::string> BuildWith(CRecordBuilder& builder, const std::string& line)
{
    // An empty line still gets a valid pointer from new char[0], and the readable count of 0 below
    // forbids a look at what follows.
    const std::unique_ptr<char[]> exact(new char[line.size()]);
    std::memcpy(exact.get(), line.data(), line.size());
    std::string_view record;
    const SplitOutcome outcome = builder.BuildRecord(std::string_view(exact.get(), line.size()), 0, record);
    // The view is copied before the function returns, because the caller may use the builder again
    // while it still holds the result. Outcomes other than Accepted give an empty string, whatever
    // the view holds.
    return {OutcomeName(outcome), outcome == SplitOutcome::Accepted ? std::string(record) : std::string()};
}

// The record of `fields`, every field taken, as the reference writes it.
std::string RecordOfEveryField(const std::string& type, const std::vector<std::string>& fields)
{
    // A bar goes in front of each field, so type T with the fields "a b" and "c" gives T|a%20b|c,
    // and an empty field still leaves its bar.
    std::string record = type;
    for (const std::string& field : fields)
        record += "|" + testsupport::ReferenceEncode(field);
    return record;
}

using Fields = std::vector<std::string>;

// The fields are those left after the quote rules. For Overrun they are empty, since such a line
// gives none, while a rejected line still lists what was cut.
struct SplitRow
{
    const char* name;
    std::string separator;
    std::int32_t mobileSize;
    std::string line;
    SplitOutcome outcome;
    Fields fields;
};

std::vector<SplitRow> SplitRows()
{
    const Fields fourteen{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"};
    // Fourteen fields is the least that is accepted, so these two lists stand on either side of
    // the limit.
    const Fields thirteen(fourteen.begin(), fourteen.end() - 1);
    // The advance counts from where the separator starts, not from its end. In "ab,cd,ef" with an
    // advance of 2, the comma at 2 leads to 4, giving "d", and the comma at 5 leads to 7, giving
    // "f". In "ab,c", 2 + 2 = 4 is the line's length and ends it, whereas in "ab," 4 lies past the
    // length of 3 and overruns. An empty separator is found right where the search starts.
    return {
        {"fourteen fields are accepted", ",", 1, "a,b,c,d,e,f,g,h,i,j,k,l,m,n", SplitOutcome::Accepted, fourteen},
        {"thirteen fields are rejected", ",", 1, "a,b,c,d,e,f,g,h,i,j,k,l,m", SplitOutcome::Rejected, thirteen},
        {"a trailing separator adds no empty field", ",", 1, "a,b,c,d,e,f,g,h,i,j,k,l,m,", SplitOutcome::Rejected,
         thirteen},
        {"an empty line has no fields", ",", 1, "", SplitOutcome::Rejected, {}},
        {"a line without separator is one field", ",", 1, "abc", SplitOutcome::Rejected, {"abc"}},
        {"separators in a row give empty fields that count", ",", 1, ",,,,,,,,,,,,,x", SplitOutcome::Accepted,
         {"", "", "", "", "", "", "", "", "", "", "", "", "", "x"}},
        {"a middle field loses every quote", ",", 1, "\"a\"b\",\"\",c", SplitOutcome::Rejected, {"ab", "", "c"}},
        {"the last field loses one leading and one trailing quote", ",", 1, "x,\"\"a\"b\"\"", SplitOutcome::Rejected,
         {"x", "\"a\"b\""}},
        {"a last field of one quote becomes empty", ",", 1, "x,\"", SplitOutcome::Rejected, {"x", ""}},
        {"a last field of two quotes becomes empty", ",", 1, "x,\"\"", SplitOutcome::Rejected, {"x", ""}},
        {"a last field keeps a quote inside", ",", 1, "x,a\"b", SplitOutcome::Rejected, {"x", "a\"b"}},
        {"a last field loses a trailing quote alone", ",", 1, "x,ab\"", SplitOutcome::Rejected, {"x", "ab"}},
        {"a carriage return stays in the field", ",", 1, "a,b\r", SplitOutcome::Rejected, {"a", "b\r"}},
        {"zero bytes are ordinary bytes", ",", 1, "a\0b,\0"s, SplitOutcome::Rejected, {"a\0b"s, "\0"s}},
        {"a longer advance skips the start of the next field", ",", 2, "ab,cd,ef", SplitOutcome::Rejected,
         {"ab", "d", "f"}},
        {"an advance to the very end ends the line", ",", 2, "ab,c", SplitOutcome::Rejected, {"ab"}},
        {"an advance past the end overruns", ",", 2, "ab,", SplitOutcome::Overrun, {}},
        {"an overrun outweighs fourteen fields", ",", 2, "a,,b,,c,,d,,e,,f,,g,,h,,i,,j,,k,,l,,m,,n,",
         SplitOutcome::Overrun, {}},
        {"a shorter advance leaves the rest of the separator in the next field", "||", 1, "a||b",
         SplitOutcome::Rejected, {"a", "|b"}},
        {"a separator of two characters", "||", 2, "a||b|c||d", SplitOutcome::Rejected, {"a", "b|c", "d"}},
        {"a separator with a blank", ", ", 2, "a, b,c, d", SplitOutcome::Rejected, {"a", "b,c", "d"}},
        {"the separator is searched as a whole", "ab", 2, "xaybab", SplitOutcome::Rejected, {"xayb"}},
        {"a separator holding quotes", "\",\"", 3, "\"a\",\"b\",\"c\"", SplitOutcome::Rejected, {"a", "b", "c"}},
        {"an empty separator gives an empty field per advance", "", 1, "abc", SplitOutcome::Rejected,
         {"", "", ""}},
        {"an empty separator overruns when the advance does not fit", "", 2, "abc", SplitOutcome::Overrun, {}},
        {"a Mobilesize of zero overruns at the first separator", ",", 0, "a,b", SplitOutcome::Overrun, {}},
        {"a negative Mobilesize overruns at the first separator", ",", -1, "a,b", SplitOutcome::Overrun, {}},
        {"a Mobilesize of zero is harmless without separator", ",", 0, "abc", SplitOutcome::Rejected, {"abc"}},
    };
}

// The task a split row is cut by: its separator and advance, the rest as usual.
TaskSettings SettingsOf(const SplitRow& row)
{
    TaskSettings settings;
    settings.separator = row.separator;
    settings.mobileSize = row.mobileSize;
    return settings;
}

TEST(ReportRecordSplit, CutsLinesAndAppliesTheQuoteRules)
{
    for (const SplitRow& row : SplitRows())
    {
        SCOPED_TRACE(row.name);
        const auto collector = MakeCollector(SettingsOf(row));

        // The same line is cut in two ways, so a failure labelled "plain" points to the named
        // operations and one labelled "field split" to the builder.
        const auto plain = testsupport::RunNamedOperations(*collector, row.line);
        EXPECT_EQ(plain.outcome, testsupport::ToReference(row.outcome)) << "plain";
        EXPECT_EQ(plain.fields, row.fields) << "plain";

        std::vector<FieldView> views;
        const auto linePath = testsupport::RunBuilderSplit(collector->RecordBuilder(), row.line, views);
        EXPECT_EQ(linePath.outcome, testsupport::ToReference(row.outcome)) << "field split";
        EXPECT_EQ(linePath.fields, row.fields) << "field split";
    }
}

TEST(ReportRecordSplit, OnlyTheLastFieldIsTrimmedAndOnlyMiddleFieldsDropQuotes)
{
    const auto collector = MakeCollector(TaskSettings{});
    std::vector<FieldView> fields;
    // A rejected line still fills the fields. The quotes of a middle field stay in its view, which
    // cannot leave out bytes in its middle, and are marked to be dropped during encoding. The last
    // field is trimmed by narrowing its view and must not be marked as well, or its inner quotes
    // would be lost.
    ASSERT_EQ(collector->RecordBuilder().SplitLine("\"a\",\"b\"", fields), SplitOutcome::Rejected);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].text, "\"a\"");
    EXPECT_TRUE(fields[0].dropQuotes);
    EXPECT_EQ(fields[1].text, "b");
    EXPECT_FALSE(fields[1].dropQuotes);
}

// There is no outcome column: the lines have fourteen fields and are expected to be accepted.
struct RecordRow
{
    const char* name;
    TaskSettings settings;
    std::string line;
    std::string record;
};

std::vector<RecordRow> RecordRows()
{
    // Fourteen fields, at positions 0 to 13. As the first is "a b", position 1 is "c" and position
    // 3 is "e"; 14 is the first position outside.
    const std::string line = "a b,c,d,e,f,g,h,i,j,k,l,m,n,o";
    const auto task = [](const std::string& index, const std::string& type = "T") {
        TaskSettings settings;
        settings.index = index;
        settings.type = type;
        return settings;
    };
    // The entries " 2 ; +1;3abc; -0" are read as 2, 1, 3 and 0 and give d, c, e and a%20b. A
    // position below 0 or past the last field keeps its column, empty, instead of dropping it, so
    // 1;-1;14;99;2 puts four bars between c and d.
    return {
        {"an empty Index uploads every field in order", task(""), line, "T|a%20b|c|d|e|f|g|h|i|j|k|l|m|n|o"},
        {"Index 3;0 gives the fourth field, then the first", task("3;0"), line, "T|e|a%20b"},
        {"an Index entry that is no number selects field 0", task("x;1"), line, "T|a%20b|c"},
        {"Index entries are read as decimal text with sign and trailing text", task(" 2 ; +1;3abc; -0"), line,
         "T|d|c|e|a%20b"},
        {"a repeated position uploads the field twice", task("1;1"), line, "T|c|c"},
        {"a position outside the fields gives an empty column", task("1;-1;14;99;2"), line, "T|c||||d"},
        {"empty Index entries are dropped", task(";; 1 ;;"), line, "T|c"},
        {"the record type is written unencoded", task("1", "A B|%"), line, "A B|%|c"},
        {"an empty record type", task("1", ""), line, "|c"},
        {"empty fields are empty columns", task(""), ",,,,,,,,,,,,,z", "T||||||||||||||z"},
        {"quotes: middle fields lose all, the last keeps inner ones", task("0;1;13"),
         "\"a\"b\",\"\",c,d,e,f,g,h,i,j,k,l,m,\"x\"y\"", "T|ab||x%22y"},
        {"non-ASCII bytes become upper-case hex", task("0;1"), "\xC3\xA9,\x80\xFF,c,d,e,f,g,h,i,j,k,l,m,n",
         "T|%C3%A9|%80%FF"},
        {"punctuation and white space are encoded", task("0"), "a|b%c-d.e_f~g\th,b,c,d,e,f,g,h,i,j,k,l,m,n",
         "T|a%7Cb%25c%2Dd%2Ee%5Ff%7Eg%09h"},
        {"a multi-character separator", [] {
             // The first field "a,b" keeps its comma, encoded as %2C, because the separator is
             // comma and blank together.
             TaskSettings settings;
             settings.separator = ", ";
             settings.mobileSize = 2;
             settings.index = "0;13";
             return settings;
         }(),
         "a,b, b, c, d, e, f, g, h, i, j, k, l, m, n o", "T|a%2Cb|n%20o"},
    };
}

TEST(ReportRecordBuild, WritesTypeAndSelectedFieldsEncoded)
{
    for (const RecordRow& row : RecordRows())
    {
        SCOPED_TRACE(row.name);
        const auto collector = MakeCollector(row.settings);
        const auto plain = testsupport::RunNamedOperations(*collector, row.line);
        EXPECT_EQ(plain.outcome, testsupport::ReferenceOutcome::Accepted) << "plain";
        EXPECT_EQ(plain.record, row.record) << "plain";
        std::vector<FieldView> views;
        const auto linePath = testsupport::RunBuilderSplit(collector->RecordBuilder(), row.line, views);
        EXPECT_EQ(linePath.outcome, testsupport::ReferenceOutcome::Accepted) << "field split";
        EXPECT_EQ(linePath.record, row.record) << "field split";
    }
}

TEST(ReportRecordBuild, ReusesTheCallersBuffers)
{
    TaskSettings settings;
    settings.index = "0;2;4;6;8;10;12;13";
    const auto collector = MakeCollector(settings);
    const std::string first = "\"a 1\",bb,c c,d,e,f,g,h,i,j,k,l,m,\"n\"";
    const std::string second = "x,y,z,d,e,f,g,h,i,j,k,l,m,n";

    std::vector<FieldView> fields;
    // This text must be gone afterwards: despite its name, AppendReportRecord starts the record
    // anew.
    std::string record = "left over from before";
    const CRecordBuilder& builder = collector->RecordBuilder();
    ASSERT_EQ(builder.SplitLine(first, fields), SplitOutcome::Accepted);
    builder.AppendReportRecord(fields, record);
    EXPECT_EQ(record, "T|a%201|c%20c|e|g|i|k|m|n");

    // Taken after the first line, when both buffers have grown. The second record is shorter and
    // the field count is the same, so nothing needs to grow and a changed address means a new
    // allocation.
    const FieldView* fieldStorage = fields.data();
    const char* recordStorage = record.data();
    ASSERT_EQ(builder.SplitLine(second, fields), SplitOutcome::Accepted);
    builder.AppendReportRecord(fields, record);
    EXPECT_EQ(record, "T|x|z|e|g|i|k|m|n");
    // Warm buffers are written in place: no new storage for a line that fits.
    EXPECT_EQ(fields.data(), fieldStorage);
    EXPECT_EQ(record.data(), recordStorage);
}

struct EncodeRow
{
    const char* name;
    std::string text;
    std::string encoded;
};

// ASCII letters and digits pass, and other bytes become a percent sign and two upper-case hex
// digits, including the marks - . _ ~ that URL encoders commonly leave alone. Putting a library's
// encoder in its place would change the records.
TEST(ReportRecordEncode, KeepsLettersAndDigitsAndEncodesEveryOtherByte)
{
    const std::vector<EncodeRow> rows = {
        {"empty text", "", ""},
        {"letters and digits stay", "09AZaz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
         "09AZaz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        {"a blank", "a b", "a%20b"},
        {"the record separator", "|", "%7C"},
        {"a double quote", "\"", "%22"},
        {"marks that other encoders keep", "-._~", "%2D%2E%5F%7E"},
        {"line ends and tabs", "\r\n\t", "%0D%0A%09"},
        {"a zero byte", "\0"s, "%00"},
        {"high bytes in upper case", "\x80\xAB\xFF", "%80%AB%FF"},
        {"the percent sign", "100%", "100%25"},
    };
    for (const EncodeRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(UrlEncode(row.text), row.encoded);
    }
}

TEST(ReportRecordEncode, EveryByteValueAloneAndInARun)
{
    std::string all;
    std::string expected;
    for (int value = 0; value < 256; ++value)
    {
        const std::string byte(1, static_cast<char>(value));
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", value);
        // Written as ranges because isalnum depends on the locale and might let bytes above 127
        // through.
        const bool alphanumeric = (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') ||
                                  (value >= 'a' && value <= 'z');
        const std::string encoded = alphanumeric ? byte : std::string(hex);
        EXPECT_EQ(UrlEncode(byte), encoded) << "byte " << value;
        all += byte;
        expected += encoded;
    }
    // The run puts kept and encoded bytes next to each other, which the single bytes above cannot
    // do. Reversing it moves the bytes to other offsets and swaps their neighbours.
    EXPECT_EQ(UrlEncode(all), expected);
    std::reverse(all.begin(), all.end());
    std::string reversedExpected;
    for (int value = 255; value >= 0; --value)
        reversedExpected += UrlEncode(std::string(1, static_cast<char>(value)));
    EXPECT_EQ(UrlEncode(all), reversedExpected);
}

TEST(ReportRecordEncode, AppendKeepsWhatIsThereAndCanDropQuotes)
{
    // Dropping covers the double quote alone; the apostrophe is still encoded, as %27. A text of
    // nothing but quotes leaves the prefix as it was.
    const std::vector<std::tuple<const char*, std::string, bool, std::string>> rows = {
        {"appends after the prefix", "a b", false, "pre:a%20b"},
        {"quotes kept when asked", "\"a\"b\"", false, "pre:%22a%22b%22"},
        {"quotes dropped when asked", "\"a\"b\"", true, "pre:ab"},
        {"a text of quotes alone vanishes", "\"\"\"", true, "pre:"},
        {"other bytes unaffected by dropping quotes", "'x y'", true, "pre:%27x%20y%27"},
        {"empty text appends nothing", "", true, "pre:"},
    };
    for (const auto& [name, text, dropQuotes, expected] : rows)
    {
        SCOPED_TRACE(name);
        std::string out = "pre:";
        AppendUrlEncoded(out, text, dropQuotes);
        EXPECT_EQ(out, expected);
    }
}

// The upload step through the collectors' adapter and the real reference channel, which
// appends each record it is given as one line of its records file.
TEST(ReportRecordUpload, WritesOneRecordPerAcceptedLineOnly)
{
    testsupport::ScopedHostDirectory host;
    testsupport::CopyFileTo(testsupport::BinDir() + "/" + LibraryFileName("tavrix"), host.file(LibraryFileName("tavrix")));
    ASSERT_TRUE(CTavrixAdapter::CollectorsAdapter().Load());

    TaskSettings settings;
    settings.mobileSize = 2;
    settings.index = "13;0;20";
    const auto collector = MakeCollector(settings);
    const std::vector<std::pair<std::string, SplitOutcome>> lines = {
        {"a,,b,,c,,d,,e,,f,,g,,h,,i,,j,,k,,l,,m,,\"n 1\"", SplitOutcome::Accepted},
        {"a,,b,,c", SplitOutcome::Rejected},
        {"a,,b,,c,,d,,e,,f,,g,,h,,i,,j,,k,,l,,m,,n,", SplitOutcome::Overrun},
        {"\"x\"y,,b,,c,,d,,e,,f,,g,,h,,i,,j,,k,,l,,m,,n\"", SplitOutcome::Accepted},
    };
    for (const auto& [line, outcome] : lines)
        EXPECT_EQ(OutcomeName(collector->UploadLine(line)), OutcomeName(outcome)) << line;

    const std::vector<std::string> expected = {"T|n%201|a|", "T|n|xy|"};
    EXPECT_EQ(testsupport::ReadRecordLines(host.file("tavrix/out/records.log")), expected);
    CTavrixAdapter::CollectorsAdapter().Unload();
}

// The form is chosen once, from the task's settings and the processor, when the task is
// configured; the whole-line form only where it is preferred and the processor has its encoder.
TEST(ReportRecordForms, TheTaskChoosesItsFormOnce)
{
    const bool blocks = DetectedProcessorFeatures().wholeLineEncoder;
    struct Row
    {
        const char* name;
        std::string separator;
        std::int32_t mobileSize;
        std::string index;
        RecordForm preferred;   // with the whole-line form preferred (the default)
        RecordForm runByRun;    // without
    };
    // Without the encoder, a task that would prefer the whole-line form gets the run form, so the
    // table holds on either kind of processor.
    const RecordForm wholeLine = blocks ? RecordForm::WholeLine : RecordForm::Run;
    // The whole-line form wants ascending positions within its plan; the run form also takes them
    // out of order, negative or far out. Neither takes a repeated column, an advance of two or a
    // separator that is not one byte, so those tasks get the field form whatever is preferred.
    const std::vector<Row> rows = {
        {"every field", ",", 1, "", wholeLine, RecordForm::Run},
        {"ascending columns", ";", 1, "0;2;3;40", wholeLine, RecordForm::Run},
        {"columns out of the line's order", ",", 1, "3;0", RecordForm::Run, RecordForm::Run},
        {"a negative position", ",", 1, "-1;2", RecordForm::Run, RecordForm::Run},
        {"a position past the whole-line plan", ",", 1, "1;5000", RecordForm::Run, RecordForm::Run},
        {"a field taken twice", ",", 1, "1;1", RecordForm::Field, RecordForm::Field},
        {"an advance of two", ",", 2, "", RecordForm::Field, RecordForm::Field},
        {"a separator of two bytes", ", ", 2, "", RecordForm::Field, RecordForm::Field},
        {"an empty separator", "", 1, "", RecordForm::Field, RecordForm::Field},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TaskSettings settings;
        settings.separator = row.separator;
        settings.mobileSize = row.mobileSize;
        settings.index = row.index;
        const auto collector = MakeCollector(settings);
        EXPECT_STREQ(RecordFormName(collector->RecordBuilder().Form()), RecordFormName(row.preferred));
        // Switching acts on the task already configured, without another refreshPolicy, and
        // switching back restores the first choice. The builder is fetched again after it, since
        // the switch may replace the object.
        collector->SetWholeLinePath(false);
        EXPECT_STREQ(RecordFormName(collector->RecordBuilder().Form()), RecordFormName(row.runByRun));
        collector->SetWholeLinePath(true);
        EXPECT_STREQ(RecordFormName(collector->RecordBuilder().Form()), RecordFormName(row.preferred));
    }
}

// A writer that keeps what it takes, and takes nothing while refusing.
class CKeptRecords : public IRecordWriter
{
public:
    // The bytes are copied, since the caller may reuse its record buffer after the call. Returning
    // false is what makes UploadLine report Refused.
    bool Write(const char* data, std::int32_t length) override
    {
        if (m_bRefusing)
            return false;
        m_vecRecords.emplace_back(data, static_cast<std::size_t>(length));
        return true;
    }
    bool m_bRefusing = false;
    std::vector<std::string> m_vecRecords;
};

// The upload step hands each accepted line's record to the writer the collector was given,
// and reports Refused, not Accepted, for a record the writer did not take.
TEST(ReportRecordUpload, HandsRecordsToTheGivenWriter)
{
    // Declared before the collector, which goes on using this very object, so that it is destroyed
    // after it.
    CKeptRecords writer;
    CCollectTesselLog collector(writer);
    LogTaskConfig task;
    task.Enable = true;
    task.SpliteStringRule = ",";
    task.Mobilesize = 1;
    task.ReportDataTyPe = "T";
    task.Index = "0;13";
    collector.refreshPolicy(task);
    EXPECT_STREQ(OutcomeName(collector.UploadLine("a" + std::string(",b,c,d,e,f,g,h,i,j,k,l,m,n"))), "Accepted");
    EXPECT_STREQ(OutcomeName(collector.UploadLine("a,b")), "Rejected");
    writer.m_bRefusing = true;
    EXPECT_STREQ(OutcomeName(collector.UploadLine("x,b,c,d,e,f,g,h,i,j,k,l,m,y")), "Refused");
    writer.m_bRefusing = false;
    // The same line is taken on a second try, so a refusal does not stop later uploads. The kept
    // list has one record for it, not two.
    EXPECT_STREQ(OutcomeName(collector.UploadLine("x,b,c,d,e,f,g,h,i,j,k,l,m,y")), "Accepted");
    EXPECT_EQ(writer.m_vecRecords, (std::vector<std::string>{"T|a|n", "T|x|y"}));
}

// --- records that would be too large, and allocations that fail ---------------------------

// `count` Index entries that all take field 0.
std::string RepeatedIndex(int count)
{
    std::string index;
    // A count of 3 gives 0;0;0. A count of 0 would give an empty Index, which means every field
    // and not none.
    for (int i = 0; i < count; ++i)
        index += i == 0 ? "0" : ";0";
    return index;
}

// Thirteen fields with a comma in front: a first field without a comma put before it makes a line
// of fourteen, the least that is accepted.
const std::string kFourteenTail = ",b,c,d,e,f,g,h,i,j,k,l,m,n";

// The reference's record of the line for the task: the expected record.
std::string ReferenceRecordOf(const TaskSettings& settings, const std::string& line)
{
    testsupport::ReferenceTask task;
    task.separator = settings.separator;
    task.mobileSize = settings.mobileSize;
    task.type = settings.type;
    task.index = settings.index;
    const testsupport::ReferenceResult result = testsupport::ReferenceRecord(task, line);
    // The text in brackets cannot be a record, which begins with the task's type, so a wrongly
    // expected acceptance fails the comparison.
    return result.outcome == testsupport::ReferenceOutcome::Accepted ? result.record : "(not accepted)";
}

// --- every record form ---------------------------------------------------------------------

// The tables above, run through one record form each; a row whose task the form cannot take is
// left to the forms that can. The form is in the test's name, the row in the failure.
class ReportRecordEveryForm : public testing::TestWithParam<RecordForm>
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the body from running, and TearDown then leaves the row count of
        // 0 alone.
        if (GetParam() == RecordForm::WholeLine && !DetectedProcessorFeatures().wholeLineEncoder)
            GTEST_SKIP() << "this processor has no whole-line encoder: its tasks take the run form";
    }

    // A table cannot pass while its rows never reached the form.
    void TearDown() override
    {
        if (!IsSkipped())
        {
            EXPECT_GT(m_nRows, 0) << "no row of the table reached the " << RecordFormName(GetParam()) << " form";
        }
    }

    // The form's builder for the collector's task (its settings as the collector read them);
    // null when the form cannot take that task.
    std::unique_ptr<CRecordBuilder> FormFor(const CCollectTesselLog& collector)
    {
        auto builder = MakeRecordBuilderOfForm(collector.RecordBuilder().Task(), GetParam());
        if (builder != nullptr)
            ++m_nRows;
        return builder;
    }

    int m_nRows = 0;
};

TEST_P(ReportRecordEveryForm, SplitRows)
{
    for (const SplitRow& row : SplitRows())
    {
        SCOPED_TRACE(row.name);
        const auto collector = MakeCollector(SettingsOf(row));
        const auto builder = FormFor(*collector);
        if (builder == nullptr)
            continue;
        // A form gives records, not fields: an accepted row's record is its fields, each taken.
        const auto [outcome, record] = BuildWith(*builder, row.line);
        EXPECT_EQ(outcome, OutcomeName(row.outcome));
        // SettingsOf leaves type T and an empty Index, so the record follows from the row's
        // fields, encoded by the reference and not by the code under test.
        EXPECT_EQ(record, row.outcome == SplitOutcome::Accepted ? RecordOfEveryField("T", row.fields) : "");
    }
}

TEST_P(ReportRecordEveryForm, RecordRows)
{
    for (const RecordRow& row : RecordRows())
    {
        SCOPED_TRACE(row.name);
        const auto collector = MakeCollector(row.settings);
        const auto builder = FormFor(*collector);
        if (builder == nullptr)
            continue;
        // BuildWith allows no reading past the line, so these rows run without look-ahead; the
        // random comparison also tries 64 readable bytes.
        const auto [outcome, record] = BuildWith(*builder, row.line);
        EXPECT_EQ(outcome, "Accepted");
        EXPECT_EQ(record, row.record);
    }
}

// Every form bounds what one record may take: a line whose record could pass the cap is skipped before anything is built for it, one
// within the cap gives the reference's record, and a short line after either still gives its
// own record.
TEST_P(ReportRecordEveryForm, ALineWhoseRecordCouldPassTheCapIsSkipped)
{
    const std::string oneMiB(1u << 20, 'a');
    const auto task = [](const std::string& index, const std::string& separator = ",", std::int32_t mobile = 1) {
        TaskSettings settings;
        settings.index = index;
        settings.separator = separator;
        settings.mobileSize = mobile;
        return settings;
    };
    const auto textSeparated = [](const std::string& first) {
        std::string line = first;
        for (const char* field : {"b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"})
            line += std::string("::") + field;
        return line;
    };
    struct Row
    {
        const char* name;
        TaskSettings settings;
        std::string line;
        SplitOutcome outcome;
    };
    // The bound reckons with three bytes for an input byte, though an "a" encodes to one: 22 * 1
    // MiB * 3 = 66 MiB is skipped and 20 * 1 MiB * 3 = 60 MiB is not. The whole lines of 22 and 21
    // MiB come to 66 and 63 in the same way. Columns that are not taken do not count, so the 40
    // MiB field passes. 100 * 300 KiB * 3 is about 88 MiB.
    const std::vector<Row> rows = {
        {"1,000 columns of a 1 MiB field", task(RepeatedIndex(1000)), oneMiB + kFourteenTail, SplitOutcome::Skipped},
        {"22 columns of a 1 MiB field, 66 MiB", task(RepeatedIndex(22)), oneMiB + kFourteenTail,
         SplitOutcome::Skipped},
        {"20 columns of a 1 MiB field, 60 MiB", task(RepeatedIndex(20)), oneMiB + kFourteenTail,
         SplitOutcome::Accepted},
        {"every field of a 22 MiB line", task(""), std::string(22u << 20, 'a') + kFourteenTail, SplitOutcome::Skipped},
        {"every field of a 21 MiB line", task(""), std::string(21u << 20, 'a') + kFourteenTail,
         SplitOutcome::Accepted},
        {"a 40 MiB field that no column takes", task("1;13"), std::string(40u << 20, 'a') + kFourteenTail,
         SplitOutcome::Accepted},
        {"a text separator, 100 columns of a 300 KiB field", task(RepeatedIndex(100), "::", 2),
         textSeparated(std::string(300u << 10, 'a')), SplitOutcome::Skipped},
        {"a 1 MiB field of bytes that encode to three, taken twice", task("0;0"),
         std::string(1u << 20, ' ') + kFourteenTail, SplitOutcome::Accepted},
    };
    for (const Row& row : rows)
    {
        const auto collector = MakeCollector(row.settings);
        // The reference is asked for accepted rows alone; for the first row its record would be
        // about 1000 MiB.
        const std::string expected = row.outcome == SplitOutcome::Accepted ? ReferenceRecordOf(row.settings, row.line) : "";
        if (const auto builder = FormFor(*collector))
        {
            SCOPED_TRACE(row.name);
            std::string_view record;
            ASSERT_EQ(OutcomeName(builder->BuildRecord(row.line, 0, record)), OutcomeName(row.outcome));
            if (row.outcome == SplitOutcome::Accepted)
            {
                EXPECT_LE(record.size(), kMaxRecordBytes);
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, tens of
                // MiB, on a failure.
                EXPECT_TRUE(record == expected) << "record of " << record.size() << " bytes";
            }
            else
            {
                EXPECT_TRUE(record.empty());
            }
            // The same builder goes on with a short line, so state left behind by a huge or
            // skipped one would show up in this record.
            const std::string next = row.settings.separator == "," ? "x" + kFourteenTail : textSeparated("x");
            ASSERT_EQ(OutcomeName(builder->BuildRecord(next, 0, record)), "Accepted");
            EXPECT_EQ(std::string(record), ReferenceRecordOf(row.settings, next));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReportRecordEveryForm,
                         testing::Values(RecordForm::Field, RecordForm::Run, RecordForm::WholeLine),
                         [](const testing::TestParamInfo<RecordForm>& info) {
                             // The names become part of the test names, where GoogleTest wants
                             // letters and digits and no two alike. A form added to the list above
                             // needs a case of its own here.
                             switch (info.param)
                             {
                             case RecordForm::Field: return "Field";
                             case RecordForm::Run: return "Run";
                             case RecordForm::WholeLine: return "WholeLine";
                             }
                             return "Unknown";
                         });

// An allocation that fails while a record is built (forced here: a real one cannot be had on
// demand) skips that line and leaves the record buffer as it was, so that the next line, which
// needs more than the old buffer but less than the failed growth, gets its record right.
TEST(ReportRecordLimits, AFailedAllocationSkipsTheLineAndLeavesTheBufferUsable)
{
    struct Row
    {
        const char* name;
        std::string separator;
        std::int32_t mobileSize;
        std::string index;
        bool wholeLine;
        RecordForm form;
    };
    const RecordForm wholeLine = DetectedProcessorFeatures().wholeLineEncoder ? RecordForm::WholeLine : RecordForm::Run;
    // The settings steer a row into its form: switching the preference off gives the run form, and
    // a text separator or a repeated column gives the field form.
    const std::vector<Row> rows = {
        {"whole-line form", ",", 1, "", true, wholeLine},
        {"run form", ",", 1, "0;1;13", false, RecordForm::Run},
        {"field form, a text separator", ", ", 2, "0;1", true, RecordForm::Field},
        {"field form, a column taken twice", ",", 1, "0;0", true, RecordForm::Field},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TaskSettings settings;
        settings.separator = row.separator;
        settings.mobileSize = row.mobileSize;
        settings.index = row.index;
        const auto collector = MakeCollector(settings);
        collector->SetWholeLinePath(row.wholeLine);
        // ASSERT, because in another form the row would pass without testing the buffer growth it
        // stands for.
        ASSERT_STREQ(RecordFormName(collector->RecordBuilder().Form()), RecordFormName(row.form));
        const auto line = [&](const std::string& first) {
            std::string text = first;
            for (const char* field : {"b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"})
                text += row.separator + field;
            return text;
        };
        const std::string small = line("s");
        // 10000 # signs become 30000 bytes of %23, past the limit of 4096 set below. The 600 of
        // the medium line become 1800, or 3600 where column 0 is taken twice, which still fits but
        // is more than the small line needed.
        const std::string huge = line(std::string(10000, '#'));
        const std::string medium = line(std::string(600, '#'));
        std::string_view record;

        // The small line comes first so that a buffer exists for the failed growth to leave
        // intact.
        ASSERT_EQ(OutcomeName(collector->BuildUploadRecord(small, 0, record)), "Accepted");
        collector->SetRecordMemoryLimitForTesting(4096);
        EXPECT_EQ(OutcomeName(collector->BuildUploadRecord(huge, 0, record)), "Skipped");
        // The view showed the small record before the failed call, so it has to be reset, or a
        // caller could take the earlier line's record for this one's.
        EXPECT_TRUE(record.empty());
        ASSERT_EQ(OutcomeName(collector->BuildUploadRecord(medium, 0, record)), "Accepted");
        EXPECT_EQ(std::string(record), ReferenceRecordOf(settings, medium));

        // Lifting the limit and repeating the huge line shows that the limit was the reason for
        // the skip and that the failure did no lasting harm.
        collector->SetRecordMemoryLimitForTesting(SIZE_MAX);
        ASSERT_EQ(OutcomeName(collector->BuildUploadRecord(huge, 0, record)), "Accepted");
        EXPECT_EQ(std::string(record), ReferenceRecordOf(settings, huge));
    }
}

// Nothing reaches the channel for a skipped line; the lines around it are uploaded.
TEST(ReportRecordLimits, UploadLineHandsNothingOnForASkippedLine)
{
    testsupport::ScopedHostDirectory host;
    testsupport::CopyFileTo(testsupport::BinDir() + "/" + LibraryFileName("tavrix"), host.file(LibraryFileName("tavrix")));
    ASSERT_TRUE(CTavrixAdapter::CollectorsAdapter().Load());
    TaskSettings settings;
    settings.index = RepeatedIndex(1000);
    const auto collector = MakeCollector(settings);
    EXPECT_EQ(OutcomeName(collector->UploadLine("1" + kFourteenTail)), "Accepted");
    EXPECT_EQ(OutcomeName(collector->UploadLine(std::string(1u << 20, 'a') + kFourteenTail)), "Skipped");
    EXPECT_EQ(OutcomeName(collector->UploadLine("2" + kFourteenTail)), "Accepted");
    const std::vector<std::string> records = testsupport::ReadRecordLines(host.file("tavrix/out/records.log"));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], ReferenceRecordOf(settings, "1" + kFourteenTail));
    EXPECT_EQ(records[1], ReferenceRecordOf(settings, "2" + kFourteenTail));
    CTavrixAdapter::CollectorsAdapter().Unload();
}

}  // namespace
