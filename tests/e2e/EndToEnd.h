#pragma once
// The judge of the end-to-end tests: what a product of the test support wrote, compared with
// the records the reference channel received, file by file.
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/LedgerProduct.h"
#include "support/TaskSetup.h"

namespace e2e {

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

// Compares the records (lines of records.log) with what the product wrote.
Delivery Check(const testsupport::CLedgerProduct& product, const std::vector<std::string>& recordLines);
// True once every written line has at least one record (cheap enough to poll).
bool AllDelivered(const testsupport::CLedgerProduct& product, const std::string& recordsPath);
// True when the task's cursor stands at the end of the file being written (or there is no such
// file): the pass that read it has saved where it stopped.
bool CursorAtEnd(const testsupport::CHostUnderTest& host, const testsupport::CLedgerProduct& product);

// Waits until every line of every product has a record and each task's cursor has reached the
// end of its file being written; a failure tells how each stands.
::testing::AssertionResult WaitDelivered(const testsupport::CHostUnderTest& host,
                                         const std::vector<const testsupport::CLedgerProduct*>& products,
                                         std::chrono::milliseconds timeout = testsupport::kDeliveryTimeout);

// Waits until the product's newest line has a record. A pass reads the file being written after
// the data directory, so by then every file before it has been read; for tests that expect
// lines to be lost, which waiting for every line would only turn into a timeout.
bool WaitNewestDelivered(const testsupport::CHostUnderTest& host, const testsupport::CLedgerProduct& product,
                         std::chrono::milliseconds timeout = testsupport::kDeliveryTimeout);

// Rotates the product and notes the finished file in `readSecondFiles` when the cursor still
// stands on the file being written with a read time equal to the coarse second of the finished
// file's last write: a collector that knew the continuation by its time alone would not take it
// for one and would read it again from its start. Call it before the next pass can run.
std::string RotateNotingReadSecond(const testsupport::CHostUnderTest& host, testsupport::CLedgerProduct& product,
                                   std::set<std::string>& readSecondFiles);

// Expects every line delivered in order, a file read again from its start at most once and only
// when it is in `readSecondFiles`, and duplicates only in those files.
void ExpectDesignedDelivery(const Delivery& delivery, const testsupport::CLedgerProduct& product,
                            const std::set<std::string>& readSecondFiles);

// Prints the figures of a delivery and records them as test properties under `label`.
void ReportFigures(const std::string& label, const Delivery& delivery);

}  // namespace e2e
