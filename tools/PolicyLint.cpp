/*
 * Looks for faults and likely slips in the JSON text of a policy and words them as messages for a
 * person. FindJsonFault and FindDuplicateKey work on the raw text and give a line and column,
 * while LintEnvelope, LintPolicyTop and LintTask walk values that are already parsed and append to
 * the caller's list of warnings. Those three take names from the input, so they pass unknown ones
 * through ShownKey for display and NearestKey for a suggestion. They judge only objects and return
 * without a warning for other values. Nothing here changes the policy.
 */
#include "tools/PolicyLint.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "CommonUtil/TextNumber.h"
#include "policy/PolicyJson.h"

// The module reads policies with Json::Reader (see PolicyJson.cpp); its structured errors give
// the place of a fault. jsoncpp documents the class as deprecated and some builds mark it so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The members of policy.json's envelope that the channel reads.
const std::vector<std::string>& EnvelopeKeyNames()
{
    // Built once and kept for the life of the program, so the returned reference stays valid.
    static const std::vector<std::string> names = {"id", "version", "content"};
    return names;
}

const char* const kLogs = "Logs";

// Past this many warnings about one task's Index entries, one more says how many were left out.
constexpr std::size_t kMaxIndexEntryWarnings = 10;

// Longer names are never slips of a known key; a bound also keeps the distance cheap.
constexpr std::size_t kMaxNameForSuggestion = 64;

// Counted in bytes of the name itself, before any escapes are added.
constexpr std::size_t kMaxShownKey = 80;

// The comparison is exact, including case, so "logs" does not pass for "Logs" and goes on to get a
// suggestion.
bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Changes A to Z only, whatever the locale; the bytes of UTF-8 characters beyond ASCII pass
// through untouched.
char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(const std::string& text)
{
    std::string lower = text;
    for (char& c : lower)
        c = LowerAscii(c);
    return lower;
}

// The least number of inserted, removed or replaced characters that turns a into b, computed with
// a single row. After round i, row[j] is the distance between the first i characters of a and the
// first j of b. Two swapped letters count as two: "enabel" is 2 away from "enable".
std::size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        // Holds the previous round's value for j - 1, which the loop has overwritten by the time
        // it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string TypeName(const Json::Value& value)
{
    switch (value.type())
    {
    case Json::nullValue: return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: return "a number";
    case Json::booleanValue: return "a boolean";
    case Json::arrayValue: return "an array";
    case Json::objectValue: return "an object";
    case Json::stringValue: return "a string";
    }
    // Reached only by a type outside the cases above. Leaving out a default lets the compiler
    // point out a missing case.
    return "a value";
}

std::string Quoted(const std::string& text)
{
    Json::StreamWriterBuilder writer;
    writer["emitUTF8"] = true;
    return Json::writeString(writer, Json::Value(text));
}

// What an empty text in `key` makes of a task.
std::string EmptyMeans(const std::string& key)
{
    // The spellings must match the names in TaskKeyNames letter for letter. Callers put the result
    // behind "read as empty, ", so a key added there needs a phrase here too, or its message ends
    // at the comma.
    if (key == "ReportDataTyPe")
        return "so the task's records carry an empty record type";
    if (key == "Enable")
        return "so the task is disabled";
    if (key == "FileName")
        return "so the task names no log folder";
    if (key == "LogName")
        return "so the task names no file being written";
    if (key == "Matchrule")
        return "so no finished log file matches";
    if (key == "FilePath")
        return "so the task names no data directory";
    if (key == "RegistryLocation")
        return "so the task keeps its read position in the module's base key itself";
    if (key == "SpliteStringRule")
        return "so lines are cut every Mobilesize characters instead of at a separator";
    if (key == "Mobilesize")
        return "which is 0";
    if (key == "Index")
        return "so every field is uploaded";
    return "";
}

// A number text the module reads as the number it shows.
bool PlainNumber(const std::string& text)
{
    // Turns the number back into text and compares, so any other spelling fails: "007" can never
    // match, because std::to_string writes no leading zeros.
    return std::to_string(DecimalFromText(text)) == text;
}

bool IsBlank(char c)
{
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The entries of "Index" as the collector takes them: split at ';', blanks trimmed, empty ones
// left out.
std::vector<std::string> IndexEntries(const std::string& index)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    // Start may equal the size, so the empty piece behind a final ";" is still looked at; it then
    // becomes size + 1 and ends the loop. " 1; ;3;" gives "1" and "3".
    while (start <= index.size())
    {
        std::size_t end = index.find(';', start);
        if (end == std::string::npos)
            end = index.size();
        std::size_t first = start;
        std::size_t last = end;
        // The bound first < last stops both loops at an empty range when a piece is all blanks.
        while (first < last && IsBlank(index[first]))
            ++first;
        while (last > first && IsBlank(index[last - 1]))
            --last;
        if (last > first)
            entries.push_back(index.substr(first, last - first));
        start = end + 1;
    }
    return entries;
}

void Warn(std::vector<PolicyWarning>& warnings, const char* where, int task, const std::string& key,
          const std::string& message)
{
    warnings.push_back({where, task, key, message});
}

// Texts that are strings but that the module reads otherwise than they read.
void LintTaskText(int task, const std::string& key, const std::string& text, std::vector<PolicyWarning>& warnings)
{
    // "0" is the plain way to disable a task and gets no warning; an empty text or "true" disables
    // it too, but is reported.
    if (key == "Enable" && text != "1" && text != "0")
    {
        Warn(warnings, "task", task, key,
             "Enable is " + Quoted(text) + ": only \"1\" enables a task, so the task is disabled");
    }
    else if (key == "Mobilesize" && !PlainNumber(text))
    {
        Warn(warnings, "task", task, key,
             "Mobilesize is " + Quoted(text) + ": read as " + std::to_string(DecimalFromText(text)));
    }
    else if (key == "Index")
    {
        std::size_t warned = 0;
        std::size_t left = 0;
        for (const std::string& entry : IndexEntries(text))
        {
            std::string message;
            // Tested before the sign, so the branch below sees only cleanly written numbers such
            // as "-1".
            if (!PlainNumber(entry))
            {
                message = "Index entry " + Quoted(entry) + " is read as " + std::to_string(DecimalFromText(entry));
                // The ends are already trimmed, so a comma or blank found here lies inside the
                // entry: "1,2,3" is one entry, not three.
                if (entry.find_first_of(", \t") != std::string::npos)
                    message += " (entries are separated by \";\")";
            }
            else if (DecimalFromText(entry) < 0)
            {
                message = "Index entry " + Quoted(entry) + " names no field: its column is always empty";
            }
            if (message.empty())
                continue;
            // Later findings are only counted: 13 bad entries give ten warnings and then "and 3
            // more such Index entries".
            if (warned == kMaxIndexEntryWarnings)
            {
                ++left;
                continue;
            }
            ++warned;
            Warn(warnings, "task", task, key, message);
        }
        if (left != 0)
            Warn(warnings, "task", task, key, "and " + std::to_string(left) + " more such Index entries");
    }
}

}  // namespace

// ParseJsonText decides whether there is a fault at all; the second reader below serves only to
// find its place. fault is left alone when the text is accepted, and a fault without a known place
// keeps no line.
bool FindJsonFault(const std::string& text, JsonFault& fault)
{
    Json::Value ignored;
    if (ParseJsonText(text, ignored))
        return false;
    fault = JsonFault();
    if (text.empty())
    {
        fault.message = "the text is empty";
        return true;
    }
    try
    {
        Json::Reader reader;
        // This reader accepts what ParseJsonText refused, so there is no error to take a place
        // from.
        if (reader.parse(text, ignored, true))
        {
            fault.message = "not read";
            return true;
        }
        const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
        if (errors.empty())
        {
            fault.message = "not read";
            return true;
        }
        fault.message = errors.front().message;
        // Kept between 0 and the length of the text, so that the iterators and searches below stay
        // inside it.
        const std::size_t offset = std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(errors.front().offset_start, 0)),
                                            text.size());
        fault.line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
        // At offset 0 the subtraction would wrap around and make rfind search the whole text.
        // Starting one before the fault keeps a line feed at the fault itself on the line it ends.
        const std::size_t lineStart = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
        fault.column = 1 + static_cast<int>(lineStart == std::string::npos ? offset : offset - lineStart - 1);
    }
    catch (const std::exception& failure)
    {
        // The reader raises on nesting deeper than its stack limit, without a place.
        fault.message = failure.what();
    }
    catch (...)
    {
        fault.message = "not read";
    }
    return true;
}

// True only for a repeated name whose place is known; text with some other fault gives false. The
// reader tells name and place only within its message, so both are cut out of that text. duplicate
// is written last, once everything is found, and stays unchanged on false.
bool FindDuplicateKey(const std::string& text, DuplicateKey& duplicate)
{
    try
    {
        // The module's reader keeps the last of two equal names without a word; this one,
        // otherwise as lenient, stops at the second.
        Json::CharReaderBuilder builder;
        builder["allowComments"] = true;
        // Comments are allowed but not stored, since the parsed value is thrown away.
        builder["collectComments"] = false;
        builder["failIfExtra"] = false;
        builder["rejectDupKeys"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value ignored;
        std::string errors;
        if (reader->parse(text.data(), text.data() + text.size(), &ignored, &errors))
            return false;
        // "* Line 2, Column 5\n  Duplicate key: 'Enable'\n"
        const std::string mark = "Duplicate key: '";
        const std::size_t named = errors.find(mark);
        if (named == std::string::npos)
            return false;
        const std::size_t nameStart = named + mark.size();
        std::size_t lineEnd = errors.find('\n', nameStart);
        if (lineEnd == std::string::npos)
            lineEnd = errors.size();
        // Searching back from the end of the line keeps a name that itself contains a quote whole.
        // Without a closing quote the search lands on the opening one, just before nameStart, and
        // the next test turns that down.
        const std::size_t nameEnd = errors.rfind('\'', lineEnd);
        if (nameEnd == std::string::npos || nameEnd < nameStart)
            return false;
        DuplicateKey found;
        found.key = errors.substr(nameStart, nameEnd - nameStart);
        // Searches back from the duplicate message, so the place belongs to this error and not to
        // a later one.
        const std::size_t place = errors.rfind("Line ", named);
        if (place == std::string::npos || std::sscanf(errors.c_str() + place, "Line %d, Column %d", &found.line, &found.column) != 2 ||
            found.line < 1 || found.column < 1)
            return false;
        std::size_t offset = 0;
        for (int line = 1; line < found.line && offset != std::string::npos; ++line)
        {
            offset = text.find('\n', offset);
            if (offset != std::string::npos)
                ++offset;
        }
        if (offset == std::string::npos)
            return false;
        // A column past the end is pulled back to the end of the text.
        found.offset = std::min(text.size(), offset + static_cast<std::size_t>(found.column - 1));
        duplicate = std::move(found);
        return true;
    }
    catch (...)
    {
        // Anything thrown while parsing counts as no duplicate found, so callers need not handle
        // exceptions from here.
        return false;
    }
}

std::string DuplicateKeyMessage(const DuplicateKey& duplicate, const std::string& reader)
{
    return ShownKey(duplicate.key) + " is written twice in one object (line " + std::to_string(duplicate.line) +
           ", column " + std::to_string(duplicate.column) + "): the " + reader + " reads the last one";
}

std::string DescribeJsonFault(const JsonFault& fault)
{
    std::string message = fault.message;
    // Line breaks become blanks to keep the message on one line, and the loop after this removes
    // those left at the end.
    for (char& c : message)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    if (fault.line == 0)
        return message;
    return "line " + std::to_string(fault.line) + ", column " + std::to_string(fault.column) + ": " + message;
}

// A name that differs only in case is returned at once, before distances are weighed. The result
// is empty when nothing is close enough, and callers then leave out the suggestion.
std::string NearestKey(const std::string& name, const std::vector<std::string>& known)
{
    if (name.empty() || name.size() > kMaxNameForSuggestion)
        return "";
    const std::string lower = Lower(name);
    for (const std::string& candidate : known)
    {
        if (Lower(candidate) == lower)
            return candidate;
    }
    std::string best;
    std::size_t bestDistance = 0;
    for (const std::string& candidate : known)
    {
        const std::size_t shorter = std::min(name.size(), candidate.size());
        // The shorter name sets how many edits are allowed: one up to three characters, otherwise
        // a third of the length but at least two. "Enabel" may differ from "Enable" by 2 and does,
        // so it is matched; a name of 16 characters may differ by 5.
        const std::size_t allowed = shorter <= 3 ? 1 : std::max<std::size_t>(2, shorter / 3);
        const std::size_t distance = EditDistance(lower, Lower(candidate));
        // The strict comparison keeps the earlier candidate on a tie. bestDistance means nothing
        // until best is set, hence the test for empty.
        if (distance <= allowed && (best.empty() || distance < bestDistance))
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::string ShownKey(const std::string& name)
{
    bool plain = !name.empty();
    for (const char c : name)
    {
        // Where char is signed, bytes above 0x7F are negative and fall below the blank, so names
        // with such characters are quoted too.
        if (c <= ' ' || c == '"' || c == '\\' || c == 0x7F)
            plain = false;
    }
    std::string shown = name;
    bool cut = false;
    if (shown.size() > kMaxShownKey)
    {
        // Cut before quoting, so the limit applies to the name and not to its escapes. A name of
        // 100 bytes shows its first 80 in quotes, followed by "(100 bytes, cut)".
        shown.resize(kMaxShownKey);
        cut = true;
    }
    if (!plain || cut)
        shown = Quoted(shown);
    if (cut)
        shown += " (" + std::to_string(name.size()) + " bytes, cut)";
    return shown;
}

void LintEnvelope(const Json::Value& envelope, std::vector<PolicyWarning>& warnings)
{
    if (!envelope.isObject())
        return;
    for (const std::string& name : envelope.getMemberNames())
    {
        if (Contains(EnvelopeKeyNames(), name))
            continue;
        const std::string nearest = NearestKey(name, EnvelopeKeyNames());
        // The -1 stands where a task's index would be, as the warning concerns no task.
        Warn(warnings, "envelope", -1, name,
             ShownKey(name) + " is not a key the channel reads" + (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
    }
}

void LintPolicyTop(const Json::Value& policy, bool bare, std::vector<PolicyWarning>& warnings)
{
    if (!policy.isObject())
        return;
    // A bare policy may be an envelope gone wrong, so there the envelope's names are offered as
    // suggestions too.
    std::vector<std::string> suggested = {kLogs};
    if (bare)
        suggested.insert(suggested.end(), EnvelopeKeyNames().begin(), EnvelopeKeyNames().end());
    for (const std::string& name : policy.getMemberNames())
    {
        if (name == kLogs)
            continue;
        // Must come before the suggestion: the exact name is in the list, so NearestKey would
        // propose the very key that was written.
        if (bare && Contains(EnvelopeKeyNames(), name))
        {
            Warn(warnings, "policy", -1, name,
                 name + " is a key of an envelope, but this text is read as a bare policy (an envelope has "
                        "\"content\" and no \"Logs\"), where " + name + " is not read");
            continue;
        }
        const std::string nearest = NearestKey(name, suggested);
        Warn(warnings, "policy", -1, name,
             ShownKey(name) + " is not a key the module reads" + (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
    }
}

// Works in two passes: first the members that are there, then the known keys that are not. read is
// the same task as the module took it, and here it tells only whether the task is enabled.
void LintTask(unsigned index, const Json::Value& element, const LogTaskConfig& read,
              std::vector<PolicyWarning>& warnings)
{
    if (!element.isObject())
        return;
    const int task = static_cast<int>(index);
    const std::vector<std::string>& known = TaskKeyNames();
    for (const std::string& name : element.getMemberNames())
    {
        // An empty name has nothing to show or to compare, so it gets a message of its own.
        if (name.empty())
        {
            Warn(warnings, "task", task, name, "a member with an empty name is not read");
            continue;
        }
        if (!Contains(known, name))
        {
            const std::string nearest = NearestKey(name, known);
            Warn(warnings, "task", task, name,
                 ShownKey(name) + " is not a key the module reads" +
                     (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
            continue;
        }
        const Json::Value& value = element[name];
        // Only strings have their content checked. Numbers, booleans, arrays and null are read as
        // empty, so a 1 without quotes leaves the task disabled.
        if (value.isString())
        {
            LintTaskText(task, name, value.asString(), warnings);
        }
        else if (value.isObject())
        {
            // The module takes an object's JSON text as the value.
            std::string message = name + " is an object: read as its JSON text";
            // The JSON text of an object is never "1", the one value that enables a task.
            if (name == "Enable")
                message += ", so the task is disabled";
            else if (name == "Mobilesize")
                message += ", which is 0";
            Warn(warnings, "task", task, name, message);
        }
        else
        {
            Warn(warnings, "task", task, name, name + " is " + TypeName(value) + ": read as empty, " + EmptyMeans(name));
        }
    }
    // A disabled task uses only its record type; an enabled one every key.
    for (const std::string& name : known)
    {
        if (element.isMember(name))
            continue;
        // Enable is reported even for a disabled task, since its absence may be the very reason
        // the task is disabled.
        if (read.Enable || name == "Enable" || name == "ReportDataTyPe")
            Warn(warnings, "task", task, name, name + " is missing: read as empty, " + EmptyMeans(name));
    }
}

// Tells a missing key from one that is there but empty, which the reason alone does not show.
std::string ShownRefusal(const std::string& reason, const Json::Value& element)
{
    if (!element.isObject())
        return reason;
    for (const std::string& name : TaskKeyNames())
    {
        // The blank is compared along with the name, so a key that is merely the beginning of a
        // longer one does not match. A reason of "FileName is empty" without that member becomes
        // "FileName is missing (FileName is empty)".
        if (reason.compare(0, name.size() + 1, name + " ") == 0 && !element.isMember(name))
            return name + " is missing (" + reason + ")";
    }
    return reason;
}

#pragma GCC diagnostic pop
