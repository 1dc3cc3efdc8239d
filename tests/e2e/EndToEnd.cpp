/*
 * Compares the records that reached the channel with the lines a product wrote, and waits for that
 * state to settle. Check walks the records once in arrival order and fills a Delivery, which
 * Summary turns into text and ExpectDesignedDelivery into test expectations. WaitDelivered polls
 * with AllDelivered and CursorAtEnd and calls Check only to describe a timeout.
 * RotateNotingReadSecond does the rotation itself, because the set it fills is what later excuses
 * a file from the ban on rereads and duplicates.
 */
#include "e2e/EndToEnd.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

namespace e2e {

using testsupport::CHostUnderTest;
using testsupport::CLedgerProduct;

namespace {

// Enough of them to see what went wrong without drowning the report.
constexpr std::size_t kMaxProblems = 20;

// Keeps the first 20 texts, then one "..." as the 21st entry; at size 21 neither branch matches
// and the text is dropped. So an empty list still means no problem, but its size is no count of
// them.
void AddProblem(Delivery& delivery, const std::string& text)
{
    if (delivery.problems.size() < kMaxProblems)
        delivery.problems.push_back(text);
    else if (delivery.problems.size() == kMaxProblems)
        delivery.problems.push_back("...");
}

}  // namespace

std::string Delivery::Summary() const
{
    std::ostringstream out;
    out << "written " << written << ", delivered " << delivered << ", records " << records << ", duplicated "
        << duplicated << ", missing " << missing;
    for (const auto& file : duplicatedByFile)
        out << "\n  duplicated in " << file.first << ": " << file.second;
    for (const auto& file : rereadsByFile)
        out << "\n  read again from its start: " << file.first << " x" << file.second;
    for (const std::string& problem : problems)
        out << "\n  " << problem;
    return out.str();
}

Delivery Check(const CLedgerProduct& product, const std::vector<std::string>& recordLines)
{
    Delivery delivery;
    delivery.written = product.Written();
    // The bar belongs to the comparison: without it, records of a type that merely begins with
    // this one would be taken for this product's.
    const std::string typeHead = product.Setup().reportType + "|";

    std::map<std::uint64_t, unsigned> copies;
    // Keyed by the pointer FileOf returns, so the order check relies on getting the same pointer
    // for each line of one file.
    std::map<const CLedgerProduct::FileRange*, std::uint64_t> lastInFile;
    for (const std::string& record : recordLines)
    {
        if (record.compare(0, typeHead.size(), typeHead) != 0)
            continue;
        // Counted before the id is looked up, so records of no written line are included and this
        // figure can exceed delivered plus duplicated.
        ++delivery.records;
        const std::string id = RecordLineId(record);
        std::uint64_t sequence = 0;
        if (!product.SequenceOf(id, sequence))
        {
            AddProblem(delivery, "record of no written line: " + record.substr(0, 80));
            continue;
        }
        if (record != product.ExpectedRecordOf(sequence))
            AddProblem(delivery, "record differs from its line " + id + ": " + record.substr(0, 80));
        // A record whose text differs still counts as a copy of its line: delivered and missing go
        // by id alone, and the difference shows only in the problems.
        ++copies[sequence];

        // Within a file each record follows the one before, or the file starts over.
        const CLedgerProduct::FileRange* file = product.FileOf(sequence);
        const auto last = lastInFile.find(file);
        if (last == lastInFile.end())
        {
            if (sequence != file->first)
                AddProblem(delivery, file->name + " begins at " + id);
        }
        else if (sequence == file->first)
        {
            ++delivery.rereadsByFile[file->name];
        }
        else if (sequence != last->second + 1)
        {
            AddProblem(delivery, "in " + file->name + ": " + id + " after " +
                                     CProductSimulator::LineId(product.Setup().tag, last->second));
        }
        // Updated after a problem too, so one gap is reported once: 1 2 5 6 reports 5 after 2, and
        // 6 is in order again.
        lastInFile[file] = sequence;
    }

    for (const auto& entry : copies)
    {
        ++delivery.delivered;
        if (entry.second > 1)
        {
            // Only copies beyond the first count: a line with three records adds 2.
            delivery.duplicated += entry.second - 1;
            delivery.duplicatedByFile[product.FileOf(entry.first)->name] += entry.second - 1;
        }
    }
    // Unsigned, so it relies on SequenceOf accepting written lines only; then delivered cannot
    // exceed written.
    delivery.missing = delivery.written - delivery.delivered;
    return delivery;
}

bool AllDelivered(const CLedgerProduct& product, const std::string& recordsPath)
{
    const std::map<std::string, unsigned> counts = CountRecordIds(recordsPath);
    // Stops at the first line without a record. Looks at ids only, not at text, order or repeats,
    // and a product that has written nothing counts as delivered.
    for (std::uint64_t sequence = product.First(); sequence < product.First() + product.Written(); ++sequence)
    {
        if (counts.find(CProductSimulator::LineId(product.Setup().tag, sequence)) == counts.end())
            return false;
    }
    return true;
}

bool CursorAtEnd(const CHostUnderTest& host, const CLedgerProduct& product)
{
    if (testsupport::FileBytes(product.CurrentPath()) < 0)
        return true;
    const testsupport::CStoreView store(host);
    return testsupport::CursorAtEnd(store.Read(testsupport::TaskConfig(product.Setup()).RegistryLocation),
                                    product.CurrentPath());
}

::testing::AssertionResult WaitDelivered(const CHostUnderTest& host, const std::vector<const CLedgerProduct*>& products,
                                         std::chrono::milliseconds timeout)
{
    const std::string records = host.file("tavrix/out/records.log");
    // No real size is negative, so the first poll is sure to parse the file.
    std::int64_t checkedSize = -2;
    bool allRecords = false;
    const bool delivered = testsupport::WaitFor(
        [&] {
            // Parse again only when the channel wrote more.
            const std::int64_t size = static_cast<std::int64_t>(testsupport::ReadRecords(records).size());
            // Once true, allRecords stays true and later polls check the cursors alone.
            if (!allRecords && size != checkedSize)
            {
                // The size was taken before the parse, so records that arrive during the parse
                // change it and cause another one at the next poll.
                checkedSize = size;
                allRecords = std::all_of(products.begin(), products.end(), [&](const CLedgerProduct* product) {
                    return AllDelivered(*product, records);
                });
            }
            // The records go out before the pass saves its cursor.
            return allRecords && std::all_of(products.begin(), products.end(), [&](const CLedgerProduct* product) {
                       return CursorAtEnd(host, *product);
                   });
        },
        timeout);
    if (delivered)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << (allRecords ? "every line delivered, but a cursor short of the end of its file"
                           : "not every line delivered")
            << " after " << timeout.count() << " ms";
    // One snapshot of the records serves all products, so their summaries describe the same
    // moment.
    const std::vector<std::string> lines = host.RecordLines();
    for (const CLedgerProduct* product : products)
        failure << "\n" << product->Setup().reportType << ": " << Check(*product, lines).Summary();
    const std::vector<std::string> log = host.LogLines();
    failure << "\nlast lines of the diagnostic log:";
    // The size test keeps the unsigned subtraction from wrapping: 40 lines start at index 25, 10
    // lines at 0.
    for (std::size_t i = log.size() > 15 ? log.size() - 15 : 0; i < log.size(); ++i)
        failure << "\n  " << log[i];
    return failure;
}

bool WaitNewestDelivered(const CHostUnderTest& host, const CLedgerProduct& product, std::chrono::milliseconds timeout)
{
    const std::string records = host.file("tavrix/out/records.log");
    // Taken once before the wait; lines appended later do not move the goal.
    const std::string newest = product.LastId();
    std::int64_t checkedSize = -2;
    return testsupport::WaitFor(
        [&] {
            const std::int64_t size = static_cast<std::int64_t>(testsupport::ReadRecords(records).size());
            // The same size means the same content, which the last parse already found to lack the
            // id.
            if (size == checkedSize)
                return false;
            checkedSize = size;
            return CountRecordIds(records).count(newest) > 0;
        },
        timeout);
}

std::string RotateNotingReadSecond(const CHostUnderTest& host, CLedgerProduct& product,
                                   std::set<std::string>& readSecondFiles)
{
    const std::string name = product.Rotate();
    if (name.empty())
        return name;
    // Read after the rotation but before another pass, so the cursor still describes the file that
    // has just been given its new name.
    const testsupport::KeyValues cursor =
        testsupport::CStoreView(host).Read(testsupport::TaskConfig(product.Setup()).RegistryLocation);
    const std::int64_t lastWrite = testsupport::LastWriteSeconds(product.LogDirectory() + "/" + name);
    // The cursor's read time is compared with the last write after CoarseTimestamp has reduced it,
    // so writes that fall on the same coarse value as the read match.
    if (cursor.hasCursor && cursor.hasReadTime && cursor.filename == "current.log" && lastWrite >= 0 &&
        cursor.readTime == CoarseTimestamp(lastWrite))
        readSecondFiles.insert(name);
    return name;
}

void ExpectDesignedDelivery(const Delivery& delivery, const CLedgerProduct& product,
                            const std::set<std::string>& readSecondFiles)
{
    EXPECT_EQ(delivery.missing, 0u) << delivery.Summary();
    EXPECT_TRUE(delivery.problems.empty()) << delivery.Summary();
    for (const std::string& file : product.FileNames())
    {
        SCOPED_TRACE(product.Setup().tag + " " + file);
        const auto rereads = delivery.rereadsByFile.find(file);
        const std::uint64_t rereadCount = rereads == delivery.rereadsByFile.end() ? 0 : rereads->second;
        // A set's count is 0 or 1, which makes it the limit itself: no reread for a file outside
        // the set, at most one for a file in it.
        EXPECT_LE(rereadCount, readSecondFiles.count(file)) << delivery.Summary();
        if (readSecondFiles.count(file) == 0)
        {
            EXPECT_EQ(delivery.duplicatedByFile.count(file), 0u) << delivery.Summary();
        }
    }
}

// The label keeps the properties of several calls in one test apart, since a property recorded
// again under the same key replaces the earlier value.
void ReportFigures(const std::string& label, const Delivery& delivery)
{
    std::cout << "[ figures  ] " << label << ": lines written " << delivery.written << ", delivered "
              << delivery.delivered << ", duplicated " << delivery.duplicated << ", missing " << delivery.missing
              << std::endl;
    ::testing::Test::RecordProperty(label + ".written", std::to_string(delivery.written));
    ::testing::Test::RecordProperty(label + ".delivered", std::to_string(delivery.delivered));
    ::testing::Test::RecordProperty(label + ".duplicated", std::to_string(delivery.duplicated));
    ::testing::Test::RecordProperty(label + ".missing", std::to_string(delivery.missing));
}

}  // namespace e2e
