#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The record rules written once for the tests, as plainly as they can be and apart from the
// module's code, so that every record form, the encoders, the fuzz targets and the end-to-end
// tests are judged against the same thing. (bench/e2e keeps a check of its own, in Perl.)
namespace testsupport {

enum class ReferenceOutcome
{
    Accepted,
    Rejected,
    Overrun,
};

const char* ReferenceOutcomeName(ReferenceOutcome outcome);

// A task's settings as a policy gives them.
struct ReferenceTask
{
    std::string separator = ",";
    std::int32_t mobileSize = 1;
    std::string type = "T";
    std::string index;  // "" (or only blanks and ';'): every field
};

struct ReferenceResult
{
    ReferenceOutcome outcome = ReferenceOutcome::Rejected;
    std::vector<std::string> fields;  // as the record takes them; empty on an overrun
    std::string record;               // accepted lines only
};

// The percent-encoding: ASCII letters and digits kept, every other byte "%XX" in upper case;
// with `dropQuotes` a double quote is left out, and a byte equal to `separator` (>= 0) becomes
// '|'.
std::string ReferenceEncode(const std::string& text, bool dropQuotes = false, int separator = -1);

// The Index: entries between ';', blanks around them removed, empty ones dropped, each read as
// atoi reads it (a value beyond int names no field: -1).
std::vector<long> ReferenceIndex(const std::string& text);

// The split of `line` and its record. Fields up to the last separator lose every double quote,
// the last field one at its start and one at its end; after a separator the split moves on by
// Mobilesize bytes, and a move past the end of the line (or by less than one byte) overruns; a
// separator that ends the line adds no field; 14 fields or more are accepted. The record is
// the type, then "|" and the encoded field for each Index position (empty for a position that
// names no field), or for every field without an Index.
ReferenceResult ReferenceRecord(const ReferenceTask& task, const std::string& line);

// The record a collector with record type `reportType`, separator "," and Mobilesize 1 uploads
// for `line` (without line end), its Index text given as in a policy ("" selects every field);
// empty text for a line it does not accept.
std::string ExpectedRecord(const std::string& reportType, const std::string& line, const std::string& indexText);

}  // namespace testsupport
