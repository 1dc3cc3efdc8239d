#pragma once
// Shared pieces of the end-to-end tests: a policy written from a few task settings, a simulated
// product that remembers which file each of its lines went into, and the comparison of what it
// wrote with the records the reference channel received.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "support/HostUnderTest.h"
#include "support/RecordReference.h"
#include "tools/ProductSimulator.h"

namespace e2e {

// The module's base key; each task's key is this followed by its RegistryLocation.
constexpr const char* BASE_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi";

// Long enough for a few passes of 6 s on a loaded machine.
constexpr std::chrono::seconds DELIVERY_TIMEOUT{60};

// One collection task and the product behind it. The task follows the product's names: log
// folder log/<fileName>, finished files <fileName>_NNNNNN.log, data directory
// \data\<fileName>\, key \<fileName>, file being written "current.log".
struct TaskSetup
{
    std::string reportType;  // record type, e.g. "firewall"
    std::string fileName;    // e.g. "fw"
    std::string index;       // Index text; must select field 0 first ("" or "0;...")
    std::string tag;         // line id tag of the product, e.g. "A"
};

// The content of a policy (the "content" member) with one enabled task per setup.
std::string PolicyJson(const std::vector<TaskSetup>& tasks);

// Plain diagnostic log, the tasks' policy dropped, and the host started.
void StartCollecting(testsupport::CHostUnderTest& host, const std::vector<TaskSetup>& tasks);

// How the records of one product compare with what it wrote.
struct Delivery
{
    std::uint64_t written = 0;     // lines the product wrote
    std::uint64_t delivered = 0;   // distinct lines with at least one record
    std::uint64_t records = 0;     // records of the task's type
    std::uint64_t duplicated = 0;  // records beyond the first for a line
    std::uint64_t missing = 0;     // lines without a record
    // Extra records per file, and how often a file was read again from its first line.
    std::map<std::string, std::uint64_t> duplicatedByFile;
    std::map<std::string, std::uint64_t> rereadsByFile;
    // Records that match no written line byte for byte, and records out of order in their file.
    std::vector<std::string> problems;

    std::string Summary() const;
};

// A simulated product with a ledger: which lines went into which file.
class CTrackedProduct
{
public:
    // The product writes into <host>/log/<fileName>/current.log.
    CTrackedProduct(const testsupport::CHostUnderTest& host, TaskSetup setup);

    // Appends lines to the file being written.
    void Append(std::uint64_t count);
    // Waits until the clock has left the second of the product's last write (to whichever file),
    // then appends. False when the new write still fell in that second, so that the premise of
    // the caller (the file changed after the collector's last read of it) would not hold.
    bool AppendInLaterSecond(std::uint64_t count);
    // Renames the file being written to its next finished name; returns that name.
    std::string Rotate();
    // The id of the newest line written; empty before the first.
    std::string LastId() const;

    std::uint64_t Written() const { return m_product.LinesWritten(); }
    const TaskSetup& Setup() const { return m_setup; }
    std::string LogDirectory() const { return m_strLogDirectory; }
    std::string CurrentPath() const { return m_product.CurrentPath(); }
    // Names of the files in write order: finished names, then "current.log" for the lines since
    // the last rotation.
    std::vector<std::string> FileNames() const;

    // Compares the records (lines of records.log) with what was written.
    Delivery Check(const std::vector<std::string>& recordLines) const;
    // True once every written line has at least one record (cheap enough to poll).
    bool AllDelivered(const std::string& recordsPath) const;
    // True when the task's cursor stands at the end of the file being written (or there is
    // no such file): the pass that read it has saved where it stopped.
    bool CursorAtEnd(const testsupport::CHostUnderTest& host) const;

private:
    struct FileRange
    {
        std::string name;
        std::uint64_t first = 0;  // sequence number of its first line
        std::uint64_t count = 0;
    };
    const FileRange* FileOf(std::uint64_t sequence) const;
    bool SequenceOf(const std::string& id, std::uint64_t& sequence) const;

    TaskSetup m_setup;
    std::string m_strLogDirectory;
    CProductSimulator m_product;
    std::vector<FileRange> m_vecFiles;  // the last one is the file being written
    std::int64_t m_nLastWriteSeconds = -1;  // of the last append, whatever file it went to
};

// Waits until every line of every product has a record and each task's cursor has reached the
// end of its file being written; a failure tells how each stands.
::testing::AssertionResult WaitDelivered(const testsupport::CHostUnderTest& host,
                                         const std::vector<const CTrackedProduct*>& products,
                                         std::chrono::milliseconds timeout = DELIVERY_TIMEOUT);

// Waits until the product's newest line has a record. A pass reads the file being written after
// the data directory, so by then every file before it has been read; for tests that expect
// lines to be lost, which waiting for every line would only turn into a timeout.
bool WaitNewestDelivered(const testsupport::CHostUnderTest& host, const CTrackedProduct& product,
                         std::chrono::milliseconds timeout = DELIVERY_TIMEOUT);

// Rotates the product and notes the finished file in `readSecondFiles` when the cursor still
// stands on the file being written with a read time equal to the coarse second of the finished
// file's last write: a collector that knew the continuation by its time alone would not take it
// for one and would read it again from its start. Call it before the next pass can run.
std::string RotateNotingReadSecond(const testsupport::CHostUnderTest& host, CTrackedProduct& product,
                                   std::set<std::string>& readSecondFiles);

// Expects every line delivered in order, a file read again from its start at most once and only
// when it is in `readSecondFiles`, and duplicates only in those files.
void ExpectDesignedDelivery(const Delivery& delivery, const CTrackedProduct& product,
                            const std::set<std::string>& readSecondFiles);

// Prints the figures of a delivery and records them as test properties under `label`.
void ReportFigures(const std::string& label, const Delivery& delivery);

// The task's key in the host directory's store, read while the host may be running.
struct CursorValues
{
    bool hasCursor = false;  // "filename" and "pos" present
    std::string filename;
    std::uint64_t pos = 0;
    bool hasReadTime = false;
    std::int32_t readTime = 0;
    bool hasModified = false;
    std::int32_t modified = 0;
};
// Reads the values of a key, given by its full name, in the host directory's store.
CursorValues ReadCursorValues(const testsupport::CHostUnderTest& host, const std::string& fullKeyName);

// Last-write time of a file, seconds since 1970 UTC; -1 when it cannot be had.
std::int64_t LastWriteSeconds(const std::string& path);
// Size of a file in bytes; -1 when it cannot be had.
std::int64_t FileBytes(const std::string& path);
// Regular files in a directory (none when it is missing).
std::vector<std::string> FilesIn(const std::string& directory);

}  // namespace e2e
