#pragma once
// A simulated product behind one task, with a ledger of the file each of its lines went into.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/TaskSetup.h"
#include "tools/ProductSimulator.h"

namespace testsupport {

class CHostUnderTest;
class CStoreView;

// The sequence number of a line id of `tag` ("A-00000123" -> 123); false for another tag or
// a malformed id.
bool SequenceOfId(const std::string& id, const std::string& tag, std::uint64_t& sequence);

class CLedgerProduct
{
public:
    struct FileRange
    {
        std::string name;        // finished name, or "current.log" for the file being written
        std::uint64_t first = 0; // sequence number of its first line
        std::uint64_t count = 0;
    };

    // The product writes into <host>/log/<fileName>/current.log.
    CLedgerProduct(const CHostUnderTest& host, const TaskSetup& setup, bool crlf = false, unsigned lineBytes = 200);

    // Appends lines to the file being written; returns the first one's sequence number.
    std::uint64_t Append(std::uint64_t count);
    // Waits until the clock has left the second of the product's last write (to whichever file),
    // then appends. False when the new write still fell in that second, so that the premise of
    // the caller (the file changed after the collector's last read of it) would not hold.
    bool AppendInLaterSecond(std::uint64_t count);
    // Renames the file being written to its next finished name and returns that name.
    std::string Rotate();
    // Empties the file being written; its lines so far stay in the ledger under "current.log#N".
    void Truncate();

    // The file a line went into; null for a sequence number never written.
    const FileRange* FileOf(std::uint64_t sequence) const;
    // The sequence number of a line id this product wrote; false for any other id.
    bool SequenceOf(const std::string& id, std::uint64_t& sequence) const;
    const std::vector<FileRange>& Files() const { return m_vecFiles; }
    // Names of the files that got lines, in write order: finished names, then "current.log"
    // for the lines since the last rotation.
    std::vector<std::string> FileNames() const;
    // The id of the newest line written; empty before the first.
    std::string LastId() const;
    std::uint64_t Written() const { return m_product.LinesWritten(); }
    std::uint64_t First() const { return m_product.Options().firstSequence; }
    const TaskSetup& Setup() const { return m_setup; }
    const std::string& LogDirectory() const { return m_strLogDirectory; }
    std::string CurrentPath() const { return m_product.CurrentPath(); }
    // The record the collector must upload for a line.
    std::string ExpectedRecordOf(std::uint64_t sequence) const;
    CProductSimulator& Simulator() { return m_product; }
    const CProductSimulator& Simulator() const { return m_product; }

private:
    TaskSetup m_setup;
    std::string m_strLogDirectory;
    CProductSimulator m_product;
    std::vector<FileRange> m_vecFiles;      // the last one is the file being written
    unsigned m_nTruncations = 0;
    std::int64_t m_nLastWriteSeconds = -1;  // of the last append, whatever file it went to
};

// Waits until the product's task has its cursor at the end of the file being written: a pass
// has read it all.
bool WaitCursorAtEnd(const CStoreView& store, const CLedgerProduct& product,
                     std::chrono::milliseconds timeout = kDeliveryTimeout);

}  // namespace testsupport
