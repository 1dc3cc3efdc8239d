/*
 * Follows a growing records.log and turns its lines into per-type sequence lists that are then
 * judged for loss, repeats and order. Poll reads the bytes past the stored offset, joins them to
 * the unfinished line kept from before and hands each complete line to TakeLine, which sorts it by
 * record type. JudgeExactlyOnce then reads what has been collected, so it sees nothing newer than
 * the last Poll, apart from its own look at the end of the file.
 */
#include "support/RecordScanner.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "support/LedgerProduct.h"
#include "support/TestSupport.h"
#include "tools/ProductSimulator.h"

namespace testsupport {

namespace {

// Bounds the memory and output a badly broken file can cost; the counters go on past it.
constexpr std::size_t kKeptSamples = 20;

void KeepSample(std::vector<std::string>& samples, const std::string& record)
{
    if (samples.size() < kKeptSamples)
        samples.push_back(record.substr(0, 200));
}

}  // namespace

CRecordScanner::CRecordScanner(std::string path, std::map<std::string, std::string> tags, Validator validator)
    : m_strPath(std::move(path)), m_validator(std::move(validator))
{
    // Creates the entries for the known types. Later lookups use find and add none, so a type
    // missing from tags stays unknown.
    for (const auto& [type, tag] : tags)
        m_mapTypes[type].tag = tag;
}

void CRecordScanner::Poll()
{
    std::ifstream in(m_strPath, std::ios::binary);
    if (!in)
        return;
    // A mapped records.log is sized ahead: its records end where "<path>.length" says, and the
    // rest reads as NUL until records fill it.
    std::uint64_t end = UINT64_MAX;
    const std::string length = ReadFile(m_strPath + ".length");
    if (length.size() == sizeof end)
        std::memcpy(&end, length.data(), sizeof end);
    // Also keeps the unsigned subtraction below from wrapping round.
    if (end <= m_nOffset)
        return;
    in.seekg(static_cast<std::streamoff>(m_nOffset));
    std::string chunk;
    if (end == UINT64_MAX)
        chunk.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    else
    {
        chunk.resize(static_cast<std::size_t>(end - m_nOffset));
        in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
        // The file may give fewer bytes than the length promised; keeping the rest would pass off
        // resize's zero filling as file content.
        chunk.resize(static_cast<std::size_t>(in.gcount()));
    }
    const std::size_t nul = chunk.find('\0');
    if (nul != std::string::npos)
        chunk.resize(nul);
    // Advances only over the bytes kept, so the next call starts at the first NUL and reads that
    // place again once it is filled.
    m_nOffset += chunk.size();
    std::size_t begin = 0;
    for (;;)
    {
        const std::size_t feed = chunk.find('\n', begin);
        if (feed == std::string::npos)
            break;
        m_strPartial.append(chunk, begin, feed - begin);
        TakeLine(m_strPartial);
        m_strPartial.clear();
        begin = feed + 1;
    }
    // Holds the unfinished tail, which the offset has already passed. With "a\nb" in one poll and
    // "c\n" in the next, the lines taken are "a" and then "bc".
    m_strPartial.append(chunk, begin, std::string::npos);
}

void CRecordScanner::TakeLine(const std::string& record)
{
    // Numbered before any check, so strangers use up line numbers too and an entry's line stays
    // its place in the whole file.
    const std::uint64_t line = m_nLines++;
    const std::size_t bar = record.find('|');
    auto type = bar == std::string::npos ? m_mapTypes.end() : m_mapTypes.find(record.substr(0, bar));
    std::uint64_t sequence = 0;
    // Sequence numbers start at 1; a 0 counts as a stranger.
    if (type == m_mapTypes.end() || !SequenceOfId(RecordLineId(record), type->second.tag, sequence) || sequence == 0)
    {
        ++m_nStrangers;
        KeepSample(m_vecStrangers, record);
        return;
    }
    // A damaged record is still entered below, since its id could be read. It therefore counts as
    // delivered as well as damaged.
    if (m_validator && !m_validator(type->first, sequence, record))
    {
        ++m_nDamaged;
        KeepSample(m_vecDamaged, record);
    }
    PerType& perType = type->second;
    perType.entries.push_back({sequence, line});
    // Indexed by sequence number. At least doubling keeps rising numbers from resizing each time:
    // with size 4, sequence 4 gives max(5, 8) = 8.
    if (perType.copies.size() <= sequence)
        perType.copies.resize(std::max<std::size_t>(sequence + 1, perType.copies.size() * 2), 0);
    if (perType.copies[sequence]++ == 0)
        ++perType.distinct;
}

const std::vector<CRecordScanner::Entry>& CRecordScanner::EntriesOf(const std::string& type) const
{
    // Static, so that the reference returned for an unknown type stays valid. For a known type the
    // reference is to the live vector, which a later Poll may reallocate.
    static const std::vector<Entry> none;
    auto it = m_mapTypes.find(type);
    return it == m_mapTypes.end() ? none : it->second.entries;
}

std::uint64_t CRecordScanner::Distinct(const std::string& type) const
{
    auto it = m_mapTypes.find(type);
    return it == m_mapTypes.end() ? 0 : it->second.distinct;
}

unsigned CRecordScanner::Copies(const std::string& type, std::uint64_t sequence) const
{
    auto it = m_mapTypes.find(type);
    if (it == m_mapTypes.end() || sequence >= it->second.copies.size())
        return 0;
    return it->second.copies[sequence];
}

std::string ExactlyOnceFigures::Text() const
{
    std::ostringstream out;
    out << "written " << written << ", delivered " << delivered << ", lost " << lost << ", duplicated " << duplicated
        << ", out of order " << outOfOrder << ", cut " << cut;
    return out.str();
}

// Walks the entries in file order. With 4 lines written and sequences 1, 3, 2, 2 read, 3 are
// delivered, the first 2 is out of order because 3 came before it, the second 2 is a duplicate,
// and 1 is lost.
ExactlyOnceFigures JudgeExactlyOnce(const CRecordScanner& scanner, const std::string& type, std::uint64_t written,
                                    const std::string& recordsPath)
{
    ExactlyOnceFigures figures;
    figures.written = written;
    // One slot more than written, so that sequence numbers index it directly; slot 0 stays unused.
    std::vector<bool> seen(written + 1, false);
    std::uint64_t highest = 0;
    for (const CRecordScanner::Entry& entry : scanner.EntriesOf(type))
    {
        if (entry.sequence > written)
        {
            ++figures.cut;  // no line of this product
            continue;
        }
        if (seen[entry.sequence])
        {
            ++figures.duplicated;
            continue;
        }
        seen[entry.sequence] = true;
        ++figures.delivered;
        if (entry.sequence < highest)
            ++figures.outOfOrder;
        highest = std::max(highest, entry.sequence);
    }
    figures.lost = written - figures.delivered;
    // These two counts cover the whole file, not just this type.
    figures.cut += scanner.DamagedCount() + scanner.StrangerCount();
    const std::string records = testsupport::ReadRecords(recordsPath);
    if (!records.empty() && records.back() != '\n')
        ++figures.cut;
    return figures;
}

// The delivered count appears only in the printed line, not among the properties.
void PrintFigures(const std::string& label, const ExactlyOnceFigures& figures)
{
    std::cout << "[ figures  ] " << label << ": " << figures.Text() << std::endl;
    ::testing::Test::RecordProperty(label + ".written", std::to_string(figures.written));
    ::testing::Test::RecordProperty(label + ".lost", std::to_string(figures.lost));
    ::testing::Test::RecordProperty(label + ".duplicated", std::to_string(figures.duplicated));
    ::testing::Test::RecordProperty(label + ".out_of_order", std::to_string(figures.outOfOrder));
    ::testing::Test::RecordProperty(label + ".cut", std::to_string(figures.cut));
}

// Extends each run while the next number is one higher, so the input must be sorted. 12, 13, 14,
// 15, 20 gives "12-15, 20", and with a limit of 1 "12-15, ...".
std::string Ranges(const std::vector<std::uint64_t>& sequences, std::size_t limit)
{
    std::ostringstream out;
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < sequences.size();)
    {
        std::size_t j = i;
        while (j + 1 < sequences.size() && sequences[j + 1] == sequences[j] + 1)
            ++j;
        // Tested only once a further run is found, so exactly limit ranges end without dots.
        if (ranges == limit)
        {
            out << ", ...";
            break;
        }
        out << (ranges == 0 ? "" : ", ") << sequences[i];
        if (j > i)
            out << "-" << sequences[j];
        ++ranges;
        i = j + 1;
    }
    return out.str();
}

}  // namespace testsupport
