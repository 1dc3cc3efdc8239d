// The real host collecting from a product that misbehaves the way real products do: it empties
// its log, rotates right after a read, deletes finished files, starts late, writes odd bytes and
// keeps writing a file it has already renamed.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "collect/CollectTesselLog.h"
#include "support/RecordReference.h"
#include "platform/FileSystem.h"
#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/LedgerProduct.h"
#include "support/RecordScanner.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"
#include "platform/AppendOnlyFile.h"
#include "tools/ProductSimulator.h"

namespace {

using namespace testsupport;

const char* const kType = "fwp";
const char* const kTag = "P";

std::int32_t FileCoarseTime(const std::string& path)
{
    return CoarseTimestamp(LastWriteSeconds(path));
}

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A product's log file kept open for appending, as a product holds the file it writes.
class CHeldLog
{
public:
    explicit CHeldLog(const std::string& path)
    {
        try
        {
            m_pFile = std::make_unique<CAppendOnlyFile>(path);
        }
        catch (const std::exception&)
        {
        }
    }
    bool IsOpen() const { return m_pFile != nullptr; }
    // Writes the lines first .. first + count - 1 in one call; false when it fails.
    bool Write(const CProductSimulator& product, std::uint64_t first, std::uint64_t count)
    {
        std::string text;
        for (std::uint64_t sequence = first; sequence < first + count; ++sequence)
            text += product.MakeLine(sequence) + "\n";
        try
        {
            m_pFile->Write(text.data(), text.size());
            return true;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }

private:
    std::unique_ptr<CAppendOnlyFile> m_pFile;
};

class ReliabilityProduct : public ::testing::Test
{
protected:
    ReliabilityProduct()
        : m_setup(MakeTask(kType, kTag)),
          m_store(m_host),
          m_scanner(m_host.file("tavrix/out/records.log"), {{kType, kTag}},
                    [this](const std::string&, std::uint64_t sequence, const std::string& record) {
                        auto line = m_mapLines.find(sequence);
                        if (line != m_mapLines.end())
                            return record == testsupport::ExpectedRecord(kType, line->second, m_setup.index);
                        return m_product != nullptr && record == m_product->ExpectedRecordOf(sequence);
                    })
    {
    }

    CLedgerProduct& MakeProduct(bool crlf = false)
    {
        m_product = std::make_unique<CLedgerProduct>(m_host, m_setup, crlf);
        return *m_product;
    }

    std::string DataDirectory() const { return m_host.file("data/" + m_setup.fileName); }
    std::string LogFile(const std::string& name) const { return m_product->LogDirectory() + "/" + name; }

    unsigned Copies(std::uint64_t sequence)
    {
        return m_scanner.Copies(kType, sequence);
    }

    bool WaitDelivered(std::uint64_t sequence, std::chrono::milliseconds timeout = kDeliveryTimeout)
    {
        return WaitFor(
            [&] {
                m_scanner.Poll();
                return Copies(sequence) > 0;
            },
            timeout);
    }

    // The newest line of the product has a record: a pass has read the file being written, and
    // so every file before it.
    bool WaitNewest() { return WaitDelivered(m_product->First() + m_product->Written() - 1); }

    // Lines in [first, last] that do not have exactly `expected` records.
    std::vector<std::uint64_t> Deviations(std::uint64_t first, std::uint64_t last, unsigned expected)
    {
        m_scanner.Poll();
        std::vector<std::uint64_t> off;
        for (std::uint64_t sequence = first; sequence <= last; ++sequence)
        {
            if (Copies(sequence) != expected)
                off.push_back(sequence);
        }
        return off;
    }

    // Lines in [first, last] delivered either once each or, when the file was read again from its
    // start, twice each; never a mix, never more.
    void ExpectOnceOrAllTwice(std::uint64_t first, std::uint64_t last, const std::string& what)
    {
        const unsigned copies = Copies(first);
        EXPECT_TRUE(copies == 1 || copies == 2) << what << ": line " << first << " has " << copies << " records";
        const std::vector<std::uint64_t> off = Deviations(first, last, copies);
        EXPECT_TRUE(off.empty()) << what << ": lines " << first << "-" << last << " should all have " << copies
                                 << " records; these differ: " << Ranges(off);
    }

    void ExpectExactly(std::uint64_t first, std::uint64_t last, unsigned expected, const std::string& what)
    {
        const std::vector<std::uint64_t> off = Deviations(first, last, expected);
        EXPECT_TRUE(off.empty()) << what << ": lines with other than " << expected << " records: " << Ranges(off)
                                 << (off.empty() ? "" : " (line " + std::to_string(off.front()) + " has " +
                                                            std::to_string(Copies(off.front())) + ")");
    }

    void ExpectCleanRunAndStop()
    {
        m_scanner.Poll();
        EXPECT_EQ(m_scanner.DamagedCount(), 0u)
            << "first record that differs from its line: " << (m_scanner.Damaged().empty() ? "" : m_scanner.Damaged()[0]);
        EXPECT_EQ(m_scanner.StrangerCount(), 0u);
        for (const std::string& line : m_host.LogLines())
            EXPECT_EQ(line.find("Exception happened"), std::string::npos) << line;
        EXPECT_EQ(m_host.Stop(SIGTERM), 0);
    }

    CHostUnderTest m_host;
    TaskSetup m_setup;
    CStoreView m_store;
    std::unique_ptr<CLedgerProduct> m_product;
    std::map<std::uint64_t, std::string> m_mapLines;  // lines not written by the simulator
    CRecordScanner m_scanner;
};

// The cursor's position no longer belongs to the file: whatever the new content's length, it is
// read from its start.
TEST_F(ReliabilityProduct, TruncatedToZeroAndRewrittenIsReadFromItsStart)
{
    CLedgerProduct& product = MakeProduct();
    product.Append(500);
    StartCollecting(m_host, {m_setup});
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));

    struct Row
    {
        const char* name;
        std::uint64_t lines;
    };
    const Row rows[] = {
        {"rewritten shorter than what was read", 200},
        {"rewritten longer than what was read", 800},
        {"rewritten to the very length that was read", 800},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        product.Truncate();
        const std::uint64_t first = product.Append(row.lines);
        ASSERT_TRUE(WaitNewest());
        ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
        ExpectExactly(first, first + row.lines - 1, 1, "lines after the truncation");
    }
    ExpectExactly(1, product.Written(), 1, "every line");
    ExpectCleanRunAndStop();
}

// A rotation in the second of the read that saved the cursor: the finished file looks unchanged
// since that read, so it is read again from its start. The lines written after the read, in the
// same second, must still arrive.
TEST_F(ReliabilityProduct, RotationInTheSecondOfAReadKeepsTheLinesWrittenAfterTheRead)
{
    CLedgerProduct& product = MakeProduct();
    product.Append(100);
    StartCollecting(m_host, {m_setup});
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));

    struct Attempt
    {
        std::string finished;
        std::uint64_t firstAfterRead = 0;
        std::uint64_t lastAfterRead = 0;
        bool sameSecond = false;
    };
    std::vector<Attempt> attempts;
    bool hit = false;
    for (int i = 0; i < 4 && !hit; ++i)
    {
        // The product writes steadily until a pass reads, then stops and lets the read end.
        const std::uint64_t before = m_store.Read("\\" + m_setup.fileName).pos;
        bool read = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!read && std::chrono::steady_clock::now() < deadline)
        {
            product.Append(2);
            read = WaitKey(m_store, m_setup, [&](const KeyValues& values) { return values.pos != before; },
                           std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(read) << "no pass read the file within 15 s";
        ASSERT_TRUE(WaitCursorAtEnd(m_store, product, std::chrono::seconds(10)));
        const KeyValues atRead = m_store.Read("\\" + m_setup.fileName);

        Attempt attempt;
        attempt.firstAfterRead = product.Append(50);
        attempt.lastAfterRead = attempt.firstAfterRead + 49;
        attempt.finished = product.Rotate();
        attempt.sameSecond = atRead.hasReadTime && FileCoarseTime(LogFile(attempt.finished)) == atRead.readTime;
        hit = attempt.sameSecond;
        attempts.push_back(attempt);
        product.Append(20);
        ASSERT_TRUE(WaitNewest());
        ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    }
    ASSERT_TRUE(hit) << "no rotation fell in the second of a read in " << attempts.size() << " attempts";

    std::vector<bool> checked(product.Written() + 1, false);
    for (const Attempt& attempt : attempts)
    {
        SCOPED_TRACE(attempt.finished + (attempt.sameSecond ? ", rotated in the second of the read" : ""));
        const CLedgerProduct::FileRange* file = product.FileOf(attempt.firstAfterRead);
        ASSERT_NE(file, nullptr);
        ExpectExactly(attempt.firstAfterRead, attempt.lastAfterRead, 1, "lines written after the read");
        if (attempt.sameSecond)
            ExpectOnceOrAllTwice(file->first, attempt.firstAfterRead - 1, "lines read before the rotation");
        else
            ExpectExactly(file->first, attempt.firstAfterRead - 1, 1, "lines read before the rotation");
        for (std::uint64_t s = file->first; s <= attempt.lastAfterRead; ++s)
            checked[s] = true;
    }
    std::vector<std::uint64_t> otherOff;
    for (std::uint64_t s = 1; s <= product.Written(); ++s)
    {
        if (!checked[s] && Copies(s) != 1)
            otherOff.push_back(s);
    }
    EXPECT_TRUE(otherOff.empty()) << "other lines without exactly one record: " << Ranges(otherOff);
    ExpectCleanRunAndStop();
}

// Two finished files whose last writes fall in one second, with a pass between the two
// rotations: that pass raises "modified" to the second, and the second file, whose time then
// equals the mark, must still be handed on.
TEST_F(ReliabilityProduct, SecondRotationInTheSecondOfTheMarkIsStillHandedOn)
{
    CLedgerProduct& product = MakeProduct();
    m_host.SetBaseKeyDWord("lenc", 0);
    m_host.DropPolicy(1, 1, PolicyContent({m_setup}));

    bool premise = false;
    std::uint64_t firstB = 0;
    std::string secondName;
    for (int attempt = 0; attempt < 8 && !premise; ++attempt)
    {
        if (m_host.Running())
        {
            ASSERT_EQ(m_host.Stop(SIGTERM), 0);
        }
        // A host's first pass comes right after its start: finish the first file just after a
        // second begins and start the host, so that the pass and both rotations share it.
        const double second = static_cast<double>(static_cast<std::int64_t>(WallSeconds()) + 1);
        std::this_thread::sleep_for(std::chrono::duration<double>(second + 0.01 - WallSeconds()));
        product.Append(100);
        const std::string firstName = product.Rotate();
        const std::int32_t firstTime = FileCoarseTime(LogFile(firstName));
        m_host.Start();
        // The pass hands the first file on, raising the mark to its second, and reads it.
        const bool handedOn =
            WaitKey(
                m_store, m_setup,
                [&](const KeyValues& values) {
                    return values.hasModified && values.modified == firstTime && values.filename == firstName;
                },
                std::chrono::milliseconds(900)) &&
            WaitFor([&] { return FilesIn(DataDirectory()).empty(); }, std::chrono::milliseconds(200));

        firstB = product.Append(100);
        secondName = product.Rotate();
        // Read by that same pass from the file being written, the lines would prove nothing.
        const KeyValues afterSecond = m_store.Read("\\" + m_setup.fileName);
        premise = handedOn && FileCoarseTime(LogFile(secondName)) == firstTime && afterSecond.filename == firstName;
        // A later pass must hand the second file on; if none does, its lines never arrive.
        WaitDelivered(firstB + 99, std::chrono::seconds(15));
        product.Append(20);
        ASSERT_TRUE(WaitNewest());
        ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    }
    // The premise is a matter of timing: a machine too slow or too busy to start a host and run
    // its pass within one second cannot set it up, and then this test says so instead of judging.
    if (!premise)
        GTEST_SKIP() << "never had two rotations and a pass within one second (a slow or busy machine)";

    ExpectExactly(firstB, firstB + 99, 1, "lines of " + secondName + ", rotated in the second of the mark");
    ExpectExactly(1, product.Written(), 1, "every line");
    ExpectCleanRunAndStop();
}

// A finished file deleted before a pass could copy it: the lines already read from the file
// being written have arrived; those written after that read lived only in the deleted file and
// are gone; collection goes on with the next file.
TEST_F(ReliabilityProduct, FinishedFileDeletedBeforeItWasCopied)
{
    CLedgerProduct& product = MakeProduct();
    product.Append(200);
    StartCollecting(m_host, {m_setup});
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));

    struct Row
    {
        const char* name;
        std::uint64_t unreadLines;
    };
    const Row rows[] = {
        {"lines written after the last read", 300},
        {"read to its end before the rotation", 0},
    };
    std::vector<bool> gone(1, false);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (row.unreadLines > 0)
            product.Append(row.unreadLines);
        const std::string name = product.Rotate();
        ASSERT_FALSE(name.empty());
        ASSERT_TRUE(product.Simulator().DeleteFinished(name));
        gone.resize(product.Written() + 1, false);
        for (std::uint64_t s = product.Written() - row.unreadLines + 1; s <= product.Written(); ++s)
            gone[s] = true;
        product.Append(100);
        gone.resize(product.Written() + 1, false);
        ASSERT_TRUE(WaitNewest());
        ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    }
    m_scanner.Poll();
    std::vector<std::uint64_t> off;
    for (std::uint64_t s = 1; s <= product.Written(); ++s)
    {
        if (Copies(s) != (gone[s] ? 0u : 1u))
            off.push_back(s);
    }
    EXPECT_TRUE(off.empty()) << "lines whose records differ from: none for the unread lines of a deleted file, "
                                "one for every other line: "
                             << Ranges(off);
    EXPECT_TRUE(m_host.Running());
    ExpectCleanRunAndStop();
}

TEST_F(ReliabilityProduct, LogDirectoryThatAppearsOnlyAfterThePolicy)
{
    ASSERT_FALSE(IsDirectory(m_host.file("log/" + m_setup.fileName)));
    StartCollecting(m_host, {m_setup});
    // The collector runs (it made its data directory) while the product's folder is missing.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const std::string& line : m_host.StateLines())
            {
                if (line.rfind("1,1,4,", 0) == 0)
                    return IsDirectory(DataDirectory());
            }
            return false;
        },
        std::chrono::seconds(30)));

    CLedgerProduct& product = MakeProduct();
    product.Append(300);
    product.Rotate();
    product.Append(200);
    ASSERT_TRUE(WaitNewest());
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    ExpectExactly(1, product.Written(), 1, "every line");
    ExpectCleanRunAndStop();
}

// Lines the reader must pass on byte for byte: NUL bytes and a lone CR inside a field, bytes
// that are not UTF-8, a line of 10 MiB (below the reader's 64 MiB piece size, so one line and
// one record), all ended by CR LF; once in the file being written and once in a finished file.
TEST_F(ReliabilityProduct, LongLineNulBytesInvalidUtf8AndCrlfEndingsArriveExactly)
{
    m_setup.index = "";  // every field, so that the odd bytes are in the records
    CLedgerProduct& product = MakeProduct(true);
    enum class Kind { Plain, Nul, BadUtf8, Long };
    auto lineOf = [&](std::uint64_t sequence, Kind kind) {
        std::string line = product.Simulator().MakeLine(sequence);
        // The padding field, before the last one, carries the odd bytes.
        const std::size_t last = line.rfind(',');
        const std::size_t pad = line.rfind(',', last - 1);
        std::string odd;
        switch (kind)
        {
        case Kind::Plain:
            return line;
        case Kind::Nul:
        {
            static const char nul[] = "nul\0in\0the\0middle\rand a lone cr";
            odd.assign(nul, sizeof nul - 1);
            break;
        }
        case Kind::BadUtf8:
            odd = "bad\xff\xfe utf8 \xc3( and a cut \xe2\x82";
            break;
        case Kind::Long:
            odd.assign(10u << 20, 'x');
            break;
        }
        return line.substr(0, pad + 1) + odd + line.substr(last);
    };
    const Kind pattern[] = {Kind::Plain, Kind::Plain, Kind::Nul, Kind::Plain, Kind::BadUtf8, Kind::Long, Kind::Plain, Kind::Plain};
    std::uint64_t next = 1;
    auto writeBatch = [&] {
        std::string text;
        for (Kind kind : pattern)
        {
            m_mapLines[next] = lineOf(next, kind);
            text += m_mapLines[next] + "\r\n";
            ++next;
        }
        testsupport::AppendFile(product.CurrentPath(), text);
    };

    writeBatch();
    StartCollecting(m_host, {m_setup});
    ASSERT_TRUE(WaitDelivered(next - 1));
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));

    // The same again, read from a finished file this time.
    WaitPastSecondOf(product.CurrentPath());
    writeBatch();
    ASSERT_FALSE(product.Simulator().Rotate().empty());
    const std::uint64_t lastOfFinished = next - 1;
    for (int i = 0; i < 2; ++i, ++next)
    {
        m_mapLines[next] = lineOf(next, Kind::Plain);
        testsupport::AppendFile(product.CurrentPath(), m_mapLines[next] + "\r\n");
    }
    ASSERT_TRUE(WaitDelivered(next - 1));
    ASSERT_GT(Copies(lastOfFinished), 0u);

    ExpectExactly(1, next - 1, 1, "every line");
    ExpectCleanRunAndStop();
}

// The product renames its log but goes on writing through the handle it holds, so the module
// copies a file that is open and still growing. Every line must arrive; a finished file that
// changed after it was handed on may be read again from its start, and the file being written
// with it, but no line may be lost.
TEST_F(ReliabilityProduct, ProductHoldingItsFileOpenWhileItIsCopied)
{
    CLedgerProduct& product = MakeProduct();
    const CProductSimulator& lines = product.Simulator();
    const std::string current = product.CurrentPath();
    // The lines up to `last` can only come from the copy of the renamed file.
    auto handedOn = [&](const std::string&, std::uint64_t last) {
        return WaitDelivered(last) &&
               WaitFor([&] { return FilesIn(DataDirectory()).empty(); }, std::chrono::seconds(10));
    };

    // Written on after the rename, then again after the copy, before the new file is read.
    auto held = std::make_unique<CHeldLog>(current);
    ASSERT_TRUE(held->IsOpen());
    ASSERT_TRUE(held->Write(lines, 1, 300));
    StartCollecting(m_host, {m_setup});
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    WaitPastSecondOf(current);
    ASSERT_EQ(std::rename(current.c_str(), LogFile("fwp_000001.log").c_str()), 0);
    ASSERT_TRUE(held->Write(lines, 301, 100));
    ASSERT_TRUE(handedOn("fwp_000001.log", 400));
    WaitPastSecondOf(LogFile("fwp_000001.log"));
    ASSERT_TRUE(held->Write(lines, 401, 200));
    held.reset();
    // The late lines are handed on before the new file has lines: had a pass read the new file
    // first, the copy of the changed file would move the cursor off it and the new file would be
    // read again, which the counts below do not allow for.
    ASSERT_TRUE(WaitDelivered(600));
    {
        CHeldLog fresh(current);
        ASSERT_TRUE(fresh.Write(lines, 601, 100));
    }
    ASSERT_TRUE(WaitDelivered(700));
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    {
        SCOPED_TRACE("written on after the copy");
        ExpectOnceOrAllTwice(1, 400, "lines of fwp_000001.log before its late lines");
        ExpectExactly(401, 600, 1, "late lines of fwp_000001.log");
        ExpectExactly(601, 700, 1, "lines of the new file");
    }

    // Written on after the new file, larger than the renamed one, has been read.
    held = std::make_unique<CHeldLog>(current);
    ASSERT_TRUE(held->Write(lines, 701, 100));
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    WaitPastSecondOf(current);
    ASSERT_EQ(std::rename(current.c_str(), LogFile("fwp_000002.log").c_str()), 0);
    ASSERT_TRUE(held->Write(lines, 801, 50));
    ASSERT_TRUE(handedOn("fwp_000002.log", 850));
    CHeldLog fresh(current);
    ASSERT_TRUE(fresh.Write(lines, 851, 600));
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    WaitPastSecondOf(current);
    ASSERT_TRUE(held->Write(lines, 1451, 50));
    held.reset();
    // As above: the late lines first, then lines after them in the new file.
    ASSERT_TRUE(WaitDelivered(1500));
    ASSERT_TRUE(fresh.Write(lines, 1501, 10));
    ASSERT_TRUE(WaitDelivered(1510));
    ASSERT_TRUE(WaitCursorAtEnd(m_store, product));
    {
        SCOPED_TRACE("written on after the new file was read");
        ExpectOnceOrAllTwice(601, 850, "lines of fwp_000002.log before its late lines");
        ExpectExactly(1451, 1500, 1, "late lines of fwp_000002.log");
        ExpectOnceOrAllTwice(851, 1450, "lines of the new file read before the late lines");
        ExpectExactly(1501, 1510, 1, "lines of the new file after the late lines");
    }
    ExpectCleanRunAndStop();
}

}  // namespace

