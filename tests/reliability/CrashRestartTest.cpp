// The real host, module and reference channel, killed (SIGKILL, TerminateProcess) at random moments while two
// products write fast and rotate by rename, and started again each time. Every line must arrive
// at least once; a line may arrive more than once only where the design reads it again.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"

#include "collect/CollectTesselLog.h"
#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/LedgerProduct.h"
#include "support/RecordScanner.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"
#include "tools/ProductSimulator.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr unsigned kKills = 7;
// A kill may come after the write of the checkpoint's own line and before the checkpoint is
// stored: the lines since the previous one, that line included, are read again.
constexpr std::uint64_t kCheckpointLines = 1000;

// The duplication cases, counted apart.
const char* const kCaseCheckpoint = "repeated since the last checkpoint";
const char* const kCaseReadSecond = "finished file whose last write fell in the second of a read, read from its start";
const char* const kCaseLeftByKill =
    "finished file left in the data directory by a kill and not resumed by the catch-up, read from its start";
const char* const kCaseAfterDataFile =
    "file read from its start right after an older finished file, the cursor having moved to that file";
const char* const kCaseUnexplained = "unexplained";

struct ProductPlan
{
    TaskSetup setup;
    unsigned linesPerSecond;
    std::uint64_t rotateEvery;
};

// One product rotates more than once between two passes, the other about once per pass.
const std::vector<ProductPlan> kPlans = {
    {MakeTask("fwa", "A"), 2000, 5000},
    {MakeTask("fwb", "B"), 1500, 11000},
};

std::uint64_t ChooseSeed()
{
    if (const char* chosen = std::getenv("HARVEX_CRASH_SEED"))
        return std::strtoull(chosen, nullptr, 10);
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

// Runs `body` on a thread of its own until the object is destroyed or Stop() is called;
// every way out of the test stops and joins it.
class CBackground
{
public:
    explicit CBackground(std::function<void(const std::atomic<bool>&)> body)
        : m_thread([this, body = std::move(body)] { body(m_bStop); })
    {
    }
    ~CBackground() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// Appends at a steady rate in small batches and renames the file every `rotateEvery` lines.
void WriteSteadily(CLedgerProduct& product, const ProductPlan& plan, const std::atomic<bool>& stop,
                   std::string& error)
{
    try
    {
        const Clock::time_point start = Clock::now();
        std::uint64_t inFile = 0;
        while (!stop)
        {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto target = static_cast<std::uint64_t>(plan.linesPerSecond * elapsed);
            std::uint64_t due = target > product.Written() ? target - product.Written() : 0;
            while (due > 0)
            {
                const std::uint64_t batch = std::min(due, plan.rotateEvery - inFile);
                product.Append(batch);
                inFile += batch;
                due -= batch;
                if (inFile == plan.rotateEvery)
                {
                    product.Rotate();
                    inFile = 0;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
}

// What the host left behind when it was killed.
struct KillSnapshot
{
    std::uint64_t recordLines = 0;                             // records.log lines at the kill
    std::map<std::string, std::vector<std::string>> dataFiles;  // per record type, sorted
    std::map<std::string, std::string> cursorName;             // per record type
};

struct CaseCount
{
    std::uint64_t events = 0;
    std::uint64_t lines = 0;
};

struct TaskVerdict
{
    std::uint64_t written = 0;
    std::uint64_t records = 0;
    std::uint64_t delivered = 0;
    std::uint64_t duplicated = 0;
    std::vector<std::uint64_t> lost;
    std::map<std::string, CaseCount> cases;
    std::vector<std::string> events;       // every read that delivered lines again
    std::vector<std::string> unexplained;
};

// The epoch of a record: how many kills came before it was written.
std::size_t EpochOf(std::uint64_t line, const std::vector<KillSnapshot>& kills)
{
    std::size_t epoch = 0;
    while (epoch < kills.size() && kills[epoch].recordLines <= line)
        ++epoch;
    return epoch;
}

// Walks a task's records in file order as reads: a read is a run of consecutive lines of one
// file within one life of the host. A read from a finished file's start that one of the named design cases
// explains allows each line of the file delivered before it one more record, also when kills cut
// that read into several; any other line delivered again counts against the checkpoint window of
// the kill before it. What neither explains is unexplained.
TaskVerdict Judge(const CLedgerProduct& product, const std::vector<CRecordScanner::Entry>& entries,
                  const std::vector<KillSnapshot>& kills, const std::set<std::int32_t>& readTimes)
{
    const std::string type = product.Setup().reportType;
    TaskVerdict verdict;
    verdict.written = product.Written();
    verdict.records = entries.size();
    std::vector<unsigned> copies(product.Written() + 1, 0);
    std::vector<const char*> allowance(product.Written() + 1, nullptr);  // the case that allows one more
    std::set<std::string> readSecondFiles;
    std::set<std::pair<std::size_t, std::string>> leftFilesRead;
    std::map<std::size_t, std::uint64_t> windowLines;  // per epoch
    // The read before the current one.
    std::size_t previousEpoch = SIZE_MAX;
    const CLedgerProduct::FileRange* previousFile = nullptr;
    std::uint64_t previousLast = 0;

    for (std::size_t i = 0; i < entries.size();)
    {
        const std::size_t epoch = EpochOf(entries[i].line, kills);
        const std::uint64_t first = entries[i].sequence;
        const CLedgerProduct::FileRange* file = product.FileOf(first);
        std::size_t j = i + 1;
        while (j < entries.size() && entries[j].sequence == entries[j - 1].sequence + 1 &&
               EpochOf(entries[j].line, kills) == epoch && product.FileOf(entries[j].sequence) == file)
            ++j;
        const bool fromStart = file != nullptr && first == file->first;
        const bool finished = file != nullptr && file != &product.Files().back();
        const bool again = first < copies.size() && copies[first] > 0;
        const bool afterFinishedFile = previousEpoch == epoch && previousFile != nullptr && previousFile != file &&
                                       previousFile != &product.Files().back() && previousFile->first < first &&
                                       previousLast == previousFile->first + previousFile->count - 1;
        previousEpoch = epoch;
        previousFile = file;
        previousLast = entries[j - 1].sequence;

        const char* designCase = nullptr;
        if (again && fromStart && finished && epoch >= 1 && leftFilesRead.count({epoch, file->name}) == 0)
        {
            // The catch-up after a start resumes only the first data file, and only when the
            // cursor names it; it reads the others from their start.
            const KillSnapshot& kill = kills[epoch - 1];
            const std::vector<std::string>& left = kill.dataFiles.at(type);
            const bool isLeft = std::find(left.begin(), left.end(), file->name) != left.end();
            const bool resumed = !left.empty() && left.front() == file->name && kill.cursorName.at(type) == file->name;
            if (isLeft && !resumed)
            {
                designCase = kCaseLeftByKill;
                leftFilesRead.insert({epoch, file->name});
            }
        }
        if (designCase == nullptr && again && fromStart && afterFinishedFile)
        {
            // Reading a data file leaves the cursor on it; whatever is read next, the file being
            // written or a finished file not known as its continuation, starts from 0.
            designCase = kCaseAfterDataFile;
        }
        if (designCase == nullptr && again && fromStart && finished && readSecondFiles.count(file->name) == 0 &&
            readTimes.count(CoarseTimestamp(LastWriteSeconds(product.LogDirectory() + "/" + file->name))) > 0)
        {
            // The time test cannot tell it from a file read to its end.
            designCase = kCaseReadSecond;
            readSecondFiles.insert(file->name);
        }
        if (designCase != nullptr)
        {
            for (std::uint64_t s = file->first; s < file->first + file->count; ++s)
            {
                if (copies[s] > 0)
                    allowance[s] = designCase;
            }
            ++verdict.cases[designCase].events;
        }

        std::map<const char*, std::uint64_t> runLines;
        for (std::size_t k = i; k < j; ++k)
        {
            const std::uint64_t s = entries[k].sequence;
            if (s >= copies.size() || copies[s]++ == 0)
                continue;
            const char* lineCase = kCaseUnexplained;
            if (allowance[s] != nullptr)
            {
                lineCase = allowance[s];
                allowance[s] = nullptr;
            }
            else if (epoch >= 1)
            {
                lineCase = kCaseCheckpoint;
            }
            ++runLines[lineCase];
        }
        i = j;
        for (const auto& [lineCase, lines] : runLines)
        {
            CaseCount& count = verdict.cases[lineCase];
            count.lines += lines;
            verdict.duplicated += lines;
            if (lineCase == kCaseCheckpoint)
            {
                ++count.events;
                windowLines[epoch] += lines;
            }
            else if (lineCase == kCaseUnexplained)
            {
                ++count.events;
            }
            std::ostringstream what;
            what << lines << " lines again from " << CProductSimulator::LineId(product.Setup().tag, first) << " ("
                 << (file != nullptr ? file->name : "?") << (fromStart ? ", from its start" : "") << "), after kill "
                 << epoch << ": " << lineCase;
            verdict.events.push_back(what.str());
            if (lineCase == kCaseUnexplained)
                verdict.unexplained.push_back(what.str());
        }
    }
    // A kill repeats at most what was read since the last checkpoint: one file per task.
    for (const auto& [epoch, lines] : windowLines)
    {
        if (lines > kCheckpointLines)
            verdict.unexplained.push_back(std::to_string(lines) + " lines repeated after kill " +
                                          std::to_string(epoch) + ", more than one checkpoint's worth");
    }
    for (std::uint64_t sequence = product.First(); sequence < product.First() + product.Written(); ++sequence)
    {
        if (copies[sequence] == 0)
            verdict.lost.push_back(sequence);
        else
            ++verdict.delivered;
    }
    return verdict;
}

std::string DescribeLost(const CLedgerProduct& product, const std::vector<std::uint64_t>& lost)
{
    std::ostringstream out;
    out << Ranges(lost);
    std::map<std::string, std::uint64_t> byFile;
    for (std::uint64_t sequence : lost)
    {
        const CLedgerProduct::FileRange* file = product.FileOf(sequence);
        ++byFile[file != nullptr ? file->name + " (lines " + std::to_string(file->first) + "-" +
                                       std::to_string(file->first + file->count - 1) + ")"
                                 : "?"];
    }
    for (const auto& [name, count] : byFile)
        out << "\n    " << count << " lost from " << name;
    return out.str();
}

}  // namespace

TEST(ReliabilityCrash, RandomKillsLoseNoLineAndRepeatOnlyWhatTheDesignReadsAgain)
{
    const std::uint64_t seed = ChooseSeed();
    std::cout << "[ crash    ] HARVEX_CRASH_SEED=" << seed << std::endl;
    RecordProperty("HARVEX_CRASH_SEED", std::to_string(seed));
    std::mt19937_64 random(seed);
    // Up long enough now and then for a pass or two; down while the products go on.
    std::uniform_int_distribution<int> uptimeMs(300, 9000);
    std::uniform_int_distribution<int> downtimeMs(0, 1500);
    std::bernoulli_distribution duringRead(0.5);
    std::uniform_int_distribution<int> readDelayMs(0, 60);

    CHostUnderTest host;
    std::vector<std::unique_ptr<CLedgerProduct>> products;
    std::vector<TaskSetup> setups;
    std::map<std::string, std::string> tags;
    std::map<std::string, const CLedgerProduct*> productOf;
    for (const ProductPlan& plan : kPlans)
    {
        products.push_back(std::make_unique<CLedgerProduct>(host, plan.setup));
        setups.push_back(plan.setup);
        tags[plan.setup.reportType] = plan.setup.tag;
        productOf[plan.setup.reportType] = products.back().get();
    }
    CRecordScanner scanner(host.file("tavrix/out/records.log"), tags,
                           [&](const std::string& type, std::uint64_t sequence, const std::string& record) {
                               return record == productOf.at(type)->ExpectedRecordOf(sequence);
                           });
    StartCollecting(host, setups);
    CStoreView store(host);

    // The read times the collectors saved for their files being written.
    std::mutex readTimesMutex;
    std::map<std::string, std::set<std::int32_t>> readTimes;
    CBackground monitor([&](const std::atomic<bool>& stop) {
        while (!stop)
        {
            for (const TaskSetup& setup : setups)
            {
                const KeyValues values = store.Read("\\" + setup.fileName);
                if (values.hasCursor && values.hasReadTime && values.filename == "current.log")
                {
                    std::lock_guard<std::mutex> lock(readTimesMutex);
                    readTimes[setup.reportType].insert(values.readTime);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::vector<std::string> writerErrors(kPlans.size());
    std::vector<std::unique_ptr<CBackground>> writers;
    for (std::size_t p = 0; p < kPlans.size(); ++p)
    {
        writers.push_back(std::make_unique<CBackground>([&, p](const std::atomic<bool>& stop) {
            WriteSteadily(*products[p], kPlans[p], stop, writerErrors[p]);
        }));
    }

    std::vector<KillSnapshot> kills;
    for (unsigned k = 0; k < kKills; ++k)
    {
        // Half the kills fall inside a read, where the checkpoints matter; the collector spends
        // most of its time waiting, where a kill at a random moment usually lands.
        const bool inRead = duringRead(random);
        const int up = uptimeMs(random);
        const int intoRead = readDelayMs(random);
        const int down = downtimeMs(random);
        std::string when;
        if (inRead)
        {
            scanner.Poll();
            const std::uint64_t seen = scanner.Lines();
            const bool reading = WaitFor(
                [&] {
                    scanner.Poll();
                    return scanner.Lines() > seen;
                },
                std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(intoRead));
            when = reading ? std::to_string(intoRead) + " ms into a read" : "no read seen in 10 s";
        }
        else
        {
            // The kill moments are the point of the test, not a wait for a condition.
            std::this_thread::sleep_for(std::chrono::milliseconds(up));
            when = std::to_string(up) + " ms up";
        }
        ASSERT_EQ(host.Kill(), kKilledStatus);
        KillSnapshot kill;
        scanner.Poll();
        kill.recordLines = scanner.Lines();
        std::ostringstream left;
        for (const TaskSetup& setup : setups)
        {
            kill.dataFiles[setup.reportType] = FilesIn(host.file("data/" + setup.fileName));
            const KeyValues cursor = store.Read("\\" + setup.fileName);
            kill.cursorName[setup.reportType] = cursor.filename;
            left << "; " << setup.reportType << " cursor " << cursor.filename << "@" << cursor.pos << ", "
                 << kill.dataFiles[setup.reportType].size() << " data files";
        }
        std::cout << "[ crash    ] kill " << k + 1 << " " << when << ", " << kill.recordLines
                  << " records so far, down " << down << " ms" << left.str() << std::endl;
        kills.push_back(kill);
        std::this_thread::sleep_for(std::chrono::milliseconds(down));
        host.Start();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(uptimeMs(random)));
    for (auto& writer : writers)
        writer->Stop();
    for (const std::string& error : writerErrors)
        ASSERT_EQ(error, "");

    const bool drained = WaitFor(
        [&] {
            scanner.Poll();
            for (const auto& product : products)
            {
                if (scanner.Distinct(product->Setup().reportType) < product->Written())
                    return false;
            }
            return true;
        },
        kDeliveryTimeout);
    EXPECT_TRUE(drained) << "not every line arrived within " << kDeliveryTimeout.count() << " s";
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    monitor.Stop();
    scanner.Poll();

    std::uint64_t totalWritten = 0, totalDelivered = 0, totalLost = 0, totalDuplicated = 0;
    for (const auto& product : products)
    {
        const std::string type = product->Setup().reportType;
        SCOPED_TRACE(type);
        const TaskVerdict verdict = Judge(*product, scanner.EntriesOf(type), kills, readTimes[type]);
        totalWritten += verdict.written;
        totalDelivered += verdict.delivered;
        totalLost += verdict.lost.size();
        totalDuplicated += verdict.duplicated;
        std::cout << "[ " << type << "      ] written " << verdict.written << ", delivered " << verdict.delivered
                  << ", lost " << verdict.lost.size() << ", duplicated " << verdict.duplicated << " (records "
                  << verdict.records << ", files " << product->Files().size() << ")" << std::endl;
        for (const auto& [name, count] : verdict.cases)
            std::cout << "[ " << type << "      ]   " << name << ": " << count.events << " times, " << count.lines
                      << " lines" << std::endl;
        for (const std::string& event : verdict.events)
            std::cout << "[ " << type << "      ]     " << event << std::endl;
        EXPECT_TRUE(verdict.lost.empty()) << verdict.lost.size() << " lines lost: "
                                          << DescribeLost(*product, verdict.lost);
        std::string unexplained;
        for (const std::string& line : verdict.unexplained)
            unexplained += "\n  " + line;
        EXPECT_TRUE(verdict.unexplained.empty()) << "duplicates outside the design:" << unexplained;
    }
    std::cout << "[ crash    ] seed " << seed << ": " << kKills << " kills, lines written " << totalWritten
              << ", delivered " << totalDelivered << ", lost " << totalLost << ", duplicated " << totalDuplicated
              << std::endl;
    RecordProperty("written", std::to_string(totalWritten));
    RecordProperty("lost", std::to_string(totalLost));
    RecordProperty("duplicated", std::to_string(totalDuplicated));

    std::string damaged;
    for (const std::string& record : scanner.Damaged())
        damaged += "\n  " + record;
    EXPECT_EQ(scanner.DamagedCount(), 0u) << "records that differ from their lines, first ones:" << damaged;
    EXPECT_EQ(scanner.StrangerCount(), 0u) << "records of no line, first: "
                                           << (scanner.Strangers().empty() ? "" : scanner.Strangers().front());
}

// A kill while a pass copies a large finished file into the data directory leaves a partial
// copy behind. None of the file's lines had been read from the file being written, so every
// one of them must still arrive, whole, after the restart.
TEST(ReliabilityCrash, KillDuringTheCopyOfAFinishedFileLosesNoLine)
{
    CHostUnderTest host;
    const TaskSetup setup = MakeTask("fwk", "K");
    // Long lines: a file of 100 MB takes the copy a while, and its reader only 5 checkpoints.
    CLedgerProduct product(host, setup, false, 20000);
    CRecordScanner scanner(host.file("tavrix/out/records.log"), {{setup.reportType, setup.tag}},
                           [&](const std::string&, std::uint64_t sequence, const std::string& record) {
                               return record == product.ExpectedRecordOf(sequence);
                           });
    CStoreView store(host);
    product.Append(100);
    StartCollecting(host, {setup});
    ASSERT_TRUE(WaitCursorAtEnd(store, product));

    bool killedInCopy = false;
    std::int64_t copied = 0;
    std::int64_t size = 0;
    for (int attempt = 0; attempt < 3 && !killedInCopy; ++attempt)
    {
        // Written after the read and renamed at once: the next pass must copy it all.
        WaitPastSecondOf(product.CurrentPath());
        product.Append(5000);
        const std::string finished = product.Rotate();
        size = FileBytes(product.LogDirectory() + "/" + finished);
        // The copy is made under a partial name and renamed into place once complete.
        const std::string whole = host.file("data/" + setup.fileName + "/" + finished);
        const std::string copy = whole + kPartialCopySuffix;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline)
        {
            copied = FileBytes(copy);
            if (copied < 0 && FileBytes(whole) >= 0)
                break;
            if (copied >= 0)
            {
                ASSERT_EQ(host.Kill(), kKilledStatus);
                copied = FileBytes(copy);
                killedInCopy = copied >= 0 && copied < size;
                host.Start();
                break;
            }
        }
        // A pass after the restart reads the data directory before the new file being written.
        product.Append(10);
        ASSERT_TRUE(WaitFor(
            [&] {
                scanner.Poll();
                return scanner.Copies(setup.reportType, product.Written()) > 0;
            },
            kDeliveryTimeout))
            << "the newest line never arrived";
        ASSERT_TRUE(WaitCursorAtEnd(store, product));
    }
    ASSERT_TRUE(killedInCopy) << "no kill fell inside a copy in 3 attempts";
    std::cout << "[ crash    ] killed with " << copied << " of " << size << " bytes copied" << std::endl;

    // The lines of the partly copied file may still come with a later pass.
    WaitFor(
        [&] {
            scanner.Poll();
            return scanner.Distinct(setup.reportType) == product.Written();
        },
        std::chrono::seconds(15));
    std::vector<std::uint64_t> lost;
    for (std::uint64_t s = 1; s <= product.Written(); ++s)
    {
        if (scanner.Copies(setup.reportType, s) == 0)
            lost.push_back(s);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " lines lost: " << Ranges(lost);
    EXPECT_EQ(scanner.DamagedCount(), 0u) << "first damaged record: "
                                          << (scanner.Damaged().empty() ? "" : scanner.Damaged().front());
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}
