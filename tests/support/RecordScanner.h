#pragma once
// Reading records.log as it grows, and the judge of "every line once, in order".
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// Reads records.log as it grows: each Poll() takes in only the complete lines appended since
// the last one. Records are kept per record type, with their place in the whole file.
class CRecordScanner
{
public:
    struct Entry
    {
        std::uint64_t sequence = 0;
        std::uint64_t line = 0;  // 0-based line number in records.log
    };
    // Tells whether a record is the exact one expected for its line.
    using Validator = std::function<bool(const std::string& type, std::uint64_t sequence, const std::string& record)>;

    // `tags` maps each record type to its product's tag.
    CRecordScanner(std::string path, std::map<std::string, std::string> tags, Validator validator = nullptr);

    void Poll();
    std::uint64_t Lines() const { return m_nLines; }
    const std::vector<Entry>& EntriesOf(const std::string& type) const;
    // Distinct sequence numbers of a type with at least one record.
    std::uint64_t Distinct(const std::string& type) const;
    // Records of a type that carry that sequence number.
    unsigned Copies(const std::string& type, std::uint64_t sequence) const;
    // Records that carry no known type or id, and records whose bytes differ from the line's:
    // how many, and the first few (cut to 200 bytes).
    std::uint64_t StrangerCount() const { return m_nStrangers; }
    std::uint64_t DamagedCount() const { return m_nDamaged; }
    const std::vector<std::string>& Strangers() const { return m_vecStrangers; }
    const std::vector<std::string>& Damaged() const { return m_vecDamaged; }

private:
    struct PerType
    {
        std::string tag;
        std::vector<Entry> entries;
        std::vector<unsigned> copies;
        std::uint64_t distinct = 0;
    };
    void TakeLine(const std::string& record);

    std::string m_strPath;
    Validator m_validator;
    std::map<std::string, PerType> m_mapTypes;
    std::uint64_t m_nOffset = 0;
    std::uint64_t m_nLines = 0;
    std::string m_strPartial;
    std::uint64_t m_nStrangers = 0;
    std::uint64_t m_nDamaged = 0;
    std::vector<std::string> m_vecStrangers;
    std::vector<std::string> m_vecDamaged;
};

// What arrived of one product whose lines must each arrive once and in the order written.
struct ExactlyOnceFigures
{
    std::uint64_t written = 0;
    std::uint64_t delivered = 0;   // distinct lines with a record
    std::uint64_t lost = 0;        // lines without a record
    std::uint64_t duplicated = 0;  // records beyond the first of a line
    std::uint64_t outOfOrder = 0;  // first records of a line that came after a later line's
    std::uint64_t cut = 0;         // records that are no written line's whole record, and a
                                   // records.log that does not end with a line feed

    bool Clean() const { return lost == 0 && duplicated == 0 && outOfOrder == 0 && cut == 0; }
    std::string Text() const;
};

// Judges the records of `type` that `scanner` has taken in (poll it first) against `written`
// lines; `recordsPath` is checked to end with a whole record.
ExactlyOnceFigures JudgeExactlyOnce(const CRecordScanner& scanner, const std::string& type, std::uint64_t written,
                                    const std::string& recordsPath);
// Prints the figures under `label` and records them as test properties.
void PrintFigures(const std::string& label, const ExactlyOnceFigures& figures);

// "12-15, 20" style text of the sequence numbers in `sequences` (sorted), at most `limit` ranges.
std::string Ranges(const std::vector<std::uint64_t>& sequences, std::size_t limit = 20);

}  // namespace testsupport
