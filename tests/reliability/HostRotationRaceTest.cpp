// The real host, module and reference channel under products that rename the file being written
// at random moments, from a printed seed: the host passes every 6 s, so the renames fall anywhere
// in and between passes. The lines end alike (a common tail, and fixed width in a second task of
// the same host). Every line must arrive exactly once and in the order it was written.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/AlikeProduct.h"
#include "support/RecordReference.h"
#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/RecordScanner.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"
#include "tools/ProductSimulator.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = std::chrono::seconds(48);
constexpr auto kAppendEvery = std::chrono::milliseconds(20);
constexpr std::uint64_t kLinesPerAppend = 20;

std::uint64_t ChooseSeed()
{
    if (const char* chosen = std::getenv("HARVEX_RACE_SEED"))
        return std::strtoull(chosen, nullptr, 10);
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

struct RacingTask
{
    TaskSetup setup;
    LineShape shape;
};

// Appends a batch every kAppendEvery and renames the file after a random 0.6 to 2.4 s, until
// `stop`; the first failure is kept in `error`.
void Race(CAlikeProduct& product, std::uint64_t seed, const std::atomic<bool>& stop, std::string& error)
{
    try
    {
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<int> rotateAfterMs(600, 2400);
        Clock::time_point next = Clock::now();
        Clock::time_point rotateAt = next + std::chrono::milliseconds(rotateAfterMs(random));
        while (!stop)
        {
            product.Append(kLinesPerAppend);
            if (Clock::now() >= rotateAt)
            {
                product.Rotate();
                rotateAt = Clock::now() + std::chrono::milliseconds(rotateAfterMs(random));
            }
            next += kAppendEvery;
            std::this_thread::sleep_until(next);
        }
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
}

}  // namespace

TEST(HostRotationRace, EveryLineOnceInOrderWhateverMomentTheRenameFallsOn)
{
    const std::uint64_t seed = ChooseSeed();
    std::cout << "seed " << seed << " (HARVEX_RACE_SEED=" << seed << " repeats the schedule)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    RecordProperty("seed", std::to_string(seed));

    std::vector<RacingTask> tasks = {{MakeTask("rta", "A"), LineShape::CommonTail},
                                     {MakeTask("rtb", "B"), LineShape::FixedWidth}};
    std::vector<TaskSetup> setups;
    for (RacingTask& task : tasks)
    {
        task.setup.index = "0;1;13";
        setups.push_back(task.setup);
    }
    CHostUnderTest host;
    std::vector<std::unique_ptr<CAlikeProduct>> products;
    std::map<std::string, std::string> tags;
    for (const RacingTask& task : tasks)
    {
        products.push_back(std::make_unique<CAlikeProduct>(host.file("log/" + task.setup.fileName),
                                                           task.setup.fileName + "_", task.setup.tag, task.shape));
        tags[task.setup.reportType] = task.setup.tag;
    }
    CRecordScanner scanner(host.file("tavrix/out/records.log"), tags,
                           [&](const std::string& type, std::uint64_t sequence, const std::string& record) {
                               const std::size_t i = type == tasks[0].setup.reportType ? 0 : 1;
                               return record == testsupport::ExpectedRecord(type, products[i]->LineOf(sequence), tasks[i].setup.index);
                           });
    StartCollecting(host, setups);

    std::atomic<bool> stop{false};
    std::vector<std::string> errors(products.size());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < products.size(); ++i)
        writers.emplace_back([&, i] { Race(*products[i], seed + i, stop, errors[i]); });
    std::this_thread::sleep_for(kRunTime);  // the length of the run, not a wait for a result
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    for (const std::string& error : errors)
        ASSERT_TRUE(error.empty()) << "the product failed: " << error;

    CStoreView store(host);
    // A run that ended just after a rename leaves no current.log until the next line: nothing is
    // left to read then, and no cursor can be at its end (the line appended below makes one).
    const auto cursorDone = [&](std::size_t i) {
        return FileBytes(products[i]->CurrentPath()) < 0 ||
               CursorAtEnd(store.Read("\\" + tasks[i].setup.fileName), products[i]->CurrentPath());
    };
    const auto delivered = [&] {
        scanner.Poll();
        for (std::size_t i = 0; i < tasks.size(); ++i)
            if (scanner.Distinct(tasks[i].setup.reportType) < products[i]->Written() || !cursorDone(i))
                return false;
        return true;
    };
    // What is short when a wait fails: the records of a task, or its cursor.
    const auto shortfall = [&] {
        std::string text;
        for (std::size_t i = 0; i < tasks.size(); ++i)
            text += "; " + tasks[i].setup.reportType + ": " + std::to_string(scanner.Distinct(tasks[i].setup.reportType)) +
                    " of " + std::to_string(products[i]->Written()) + " delivered, cursor " +
                    (cursorDone(i) ? "at the end" : "short of the end") +
                    (FileBytes(products[i]->CurrentPath()) < 0 ? " (no current.log)" : "");
        return text;
    };
    EXPECT_TRUE(WaitFor(delivered, kDeliveryTimeout)) << "not every line delivered" << shortfall();
    // One more pass after everything arrived: a late read from a wrong position would show now.
    for (auto& product : products)
        product->Append(1);
    EXPECT_TRUE(WaitFor(delivered, kDeliveryTimeout)) << "the lines after the last pass were not delivered" << shortfall();
    EXPECT_TRUE(host.Running());

    scanner.Poll();
    for (std::size_t i = 0; i < tasks.size(); ++i)
    {
        const ExactlyOnceFigures figures = JudgeExactlyOnce(scanner, tasks[i].setup.reportType, products[i]->Written(),
                                                            host.file("tavrix/out/records.log"));
        const std::string label = tasks[i].shape == LineShape::CommonTail ? "common_tail" : "fixed_width";
        PrintFigures(label, figures);
        std::cout << "[ figures  ] " << label << ": rotations " << products[i]->Rotations() << std::endl;
        RecordProperty(label + ".rotations", std::to_string(products[i]->Rotations()));
        EXPECT_GE(products[i]->Rotations(), 15u) << label;
        EXPECT_TRUE(figures.Clean()) << label << ": " << figures.Text();
        if (!scanner.Damaged().empty())
            ADD_FAILURE() << "first damaged record: " << scanner.Damaged().front();
    }
}
