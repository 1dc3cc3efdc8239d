/*
 * Works out the record a task should produce for a line, with plain string operations on whole
 * copies. ReferenceRecord cuts the line into fields, checks their number, and then encodes either
 * all of them or those ReferenceIndex picks. ExpectedRecord wraps this for callers that want the
 * text alone.
 */
#include "support/RecordReference.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace testsupport {

namespace {

// Spelled out rather than left to isspace, whose answer depends on the locale and which must not
// be given a negative char.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string WithoutQuotes(const std::string& text)
{
    std::string kept;
    for (char c : text)
    {
        if (c != '"')
            kept += c;
    }
    return kept;
}

}  // namespace

const char* ReferenceOutcomeName(ReferenceOutcome outcome)
{
    switch (outcome)
    {
    case ReferenceOutcome::Accepted: return "Accepted";
    case ReferenceOutcome::Rejected: return "Rejected";
    case ReferenceOutcome::Overrun: return "Overrun";
    }
    return "?";
}

// Letters and digits pass, other bytes become %XX. With separator 59 and dropQuotes, a"b;c gives
// ab|c; with -1 and quotes kept it gives a%22b%3Bc. The separator is tested first, so it wins over
// both other rules.
std::string ReferenceEncode(const std::string& text, bool dropQuotes, int separator)
{
    const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (separator >= 0 && byte == separator)
            out += '|';
        else if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'))
            out += c;
        else if (dropQuotes && c == '"')
            continue;
        else
            out += {'%', hex[byte >> 4], hex[byte & 15]};
    }
    return out;
}

// Parses a list such as "2; 5 ;;x" into 2, 5, 0: blank entries are skipped, and text without a
// number reads as 0.
std::vector<long> ReferenceIndex(const std::string& text)
{
    std::vector<long> positions;
    std::size_t from = 0;
    while (from <= text.size())
    {
        std::size_t semicolon = text.find(';', from);
        if (semicolon == std::string::npos)
            semicolon = text.size();
        std::string entry = text.substr(from, semicolon - from);
        while (!entry.empty() && IsBlank(entry.back()))
            entry.pop_back();
        std::size_t lead = 0;
        while (lead < entry.size() && IsBlank(entry[lead]))
            ++lead;
        entry.erase(0, lead);
        if (!entry.empty())
        {
            errno = 0;
            const long long value = std::strtoll(entry.c_str(), nullptr, 10);
            // An entry out of int range becomes -1 instead of being dropped, so it still takes up
            // its column, an empty one, in the record.
            positions.push_back(errno == ERANGE || value > INT_MAX || value < INT_MIN ? -1 : static_cast<long>(value));
        }
        from = semicolon + 1;
    }
    return positions;
}

ReferenceResult ReferenceRecord(const ReferenceTask& task, const std::string& line)
{
    ReferenceResult result;
    std::string rest = line;
    while (!rest.empty())
    {
        const std::size_t match = rest.find(task.separator);
        if (match == std::string::npos)
        {
            std::string last = rest;
            // The last field loses at most one quote at each end and keeps inner ones, while
            // earlier fields lose them all. A lone quote is empty after this step, hence the check
            // before the next.
            if (last[0] == '"')
                last = last.substr(1);
            if (!last.empty() && last[last.size() - 1] == '"')
                last = last.substr(0, last.size() - 1);
            result.fields.push_back(last);
            break;
        }
        result.fields.push_back(WithoutQuotes(rest.substr(0, match)));
        const std::size_t next = match + static_cast<std::size_t>(task.mobileSize);
        // A step below 1 would not move past the match. Landing exactly on the end is allowed:
        // "a," with separator "," and step 1 gives next 2 of size 2, while step 2 gives 3 and
        // overruns.
        if (task.mobileSize < 1 || next > rest.size())
        {
            result.outcome = ReferenceOutcome::Overrun;
            result.fields.clear();
            return result;
        }
        // An empty rest ends the loop, so a separator at the end of the line adds no empty last
        // field.
        rest = rest.substr(next);
    }
    if (result.fields.size() < 14)
    {
        // The fields stay in the result here, unlike after an overrun.
        result.outcome = ReferenceOutcome::Rejected;
        return result;
    }
    result.outcome = ReferenceOutcome::Accepted;
    result.record = task.type;
    const std::vector<long> positions = ReferenceIndex(task.index);
    if (positions.empty())
    {
        for (const std::string& field : result.fields)
            result.record += "|" + ReferenceEncode(field);
    }
    else
    {
        for (long position : positions)
        {
            // Written before the range check, so a position without a field leaves an empty
            // column: "1;0;99" on 14 fields gives type|f1|f0| with nothing after the last bar.
            result.record += "|";
            if (position >= 0 && position < static_cast<long>(result.fields.size()))
                result.record += ReferenceEncode(result.fields[static_cast<std::size_t>(position)]);
        }
    }
    return result;
}

std::string ExpectedRecord(const std::string& reportType, const std::string& line, const std::string& indexText)
{
    // Separator and step keep the defaults of ReferenceTask.
    ReferenceTask task;
    task.type = reportType;
    task.index = indexText;
    const ReferenceResult result = ReferenceRecord(task, line);
    // Rejected and overrun lines both give an empty string.
    return result.outcome == ReferenceOutcome::Accepted ? result.record : std::string();
}

}  // namespace testsupport
