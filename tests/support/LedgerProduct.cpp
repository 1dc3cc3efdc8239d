/*
 * Drives a product simulator and records which file each line went into, as a list of consecutive
 * sequence ranges. Append grows the last range; Rotate and Truncate rename that range and open an
 * empty one behind it. FileOf and SequenceOf answer from this list, so lines or rotations made
 * directly through Simulator() are not entered in it.
 */
#include "support/LedgerProduct.h"
#include "support/RecordReference.h"

#include <algorithm>

#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"

namespace testsupport {

bool SequenceOfId(const std::string& id, const std::string& tag, std::uint64_t& sequence)
{
    const std::string head = tag + "-";
    // An id that is just the tag and dash has no digits and is refused here as well.
    if (id.size() <= head.size() || id.compare(0, head.size(), head) != 0)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = head.size(); i < id.size(); ++i)
    {
        // At most 18 digits are taken, so the value stays below 10^18 and cannot overflow 64 bits.
        // The caller's `sequence` is left alone on failure.
        if (id[i] < '0' || id[i] > '9' || i - head.size() >= 18)
            return false;
        value = value * 10 + static_cast<std::uint64_t>(id[i] - '0');
    }
    sequence = value;
    return true;
}

CLedgerProduct::CLedgerProduct(const CHostUnderTest& host, const TaskSetup& setup, bool crlf, unsigned lineBytes)
    : m_setup(setup),
      m_strLogDirectory(host.file("log/" + setup.fileName)),
      m_product([&] {
          // This lambda reads m_strLogDirectory, which is set by then because it is declared
          // before m_product; keep the members in that order.
          ProductSimulatorOptions options;
          options.logDirectory = m_strLogDirectory;
          options.finishedPrefix = setup.fileName + "_";
          options.tag = setup.tag;
          options.crlf = crlf;
          options.lineBytes = lineBytes;
          return options;
      }())
{
    // Append and Rotate use back(), so the list must never be empty.
    m_vecFiles.push_back({"current.log", First(), 0});
}

std::uint64_t CLedgerProduct::Append(std::uint64_t count)
{
    const std::uint64_t first = m_product.AppendLines(count);
    m_vecFiles.back().count += count;
    m_nLastWriteSeconds = LastWriteSeconds(CurrentPath());
    return first;
}

bool CLedgerProduct::AppendInLaterSecond(std::uint64_t count)
{
    const std::int64_t before = m_nLastWriteSeconds;
    if (before >= 0)
        WaitPastSecond(before);
    Append(count);
    // Without an earlier write time there is nothing to compare, so the append counts as later.
    return before < 0 || m_nLastWriteSeconds > before;
}

std::string CLedgerProduct::Rotate()
{
    const std::string name = m_product.Rotate();
    if (!name.empty())
    {
        m_vecFiles.back().name = name;
        // With a first sequence of 1 and 30 lines written, the new range starts at 31 and is
        // empty.
        m_vecFiles.push_back({"current.log", First() + Written(), 0});
    }
    return name;
}

void CLedgerProduct::Truncate()
{
    m_product.Truncate();
    m_vecFiles.back().name = "current.log#" + std::to_string(++m_nTruncations);
    m_vecFiles.push_back({"current.log", First() + Written(), 0});
}

const CLedgerProduct::FileRange* CLedgerProduct::FileOf(std::uint64_t sequence) const
{
    // Ranges are in sequence order: binary search on their first line.
    auto it = std::upper_bound(m_vecFiles.begin(), m_vecFiles.end(), sequence,
                               [](std::uint64_t s, const FileRange& file) { return s < file.first; });
    if (it == m_vecFiles.begin())
        return nullptr;
    --it;
    return sequence < it->first + it->count ? &*it : nullptr;
}

bool CLedgerProduct::SequenceOf(const std::string& id, std::uint64_t& sequence) const
{
    // `sequence` is already overwritten when the id is well formed but was never written, so use
    // it just on true.
    return SequenceOfId(id, m_setup.tag, sequence) && FileOf(sequence) != nullptr;
}

std::vector<std::string> CLedgerProduct::FileNames() const
{
    std::vector<std::string> names;
    for (const FileRange& file : m_vecFiles)
    {
        if (file.count > 0)
            names.push_back(file.name);
    }
    return names;
}

std::string CLedgerProduct::LastId() const
{
    if (Written() == 0)
        return std::string();
    return CProductSimulator::LineId(m_setup.tag, First() + Written() - 1);
}

std::string CLedgerProduct::ExpectedRecordOf(std::uint64_t sequence) const
{
    return testsupport::ExpectedRecord(m_setup.reportType, m_product.MakeLine(sequence), m_setup.index);
}

bool WaitCursorAtEnd(const CStoreView& store, const CLedgerProduct& product, std::chrono::milliseconds timeout)
{
    return WaitCursorAtEnd(store, product.Setup(), product.CurrentPath(), timeout);
}

}  // namespace testsupport
