// The real host on file systems that fill up: the whole host directory (registry store,
// tavrix/out, data directory and diagnostic log) while the product writes into its own folder
// elsewhere, and tavrix/out alone with thousands of lines to read. When space returns the host
// catches up without a restart: every line once, in order, and records.log holds whole records.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/AlikeProduct.h"
#include "support/RecordReference.h"
#include "support/FileState.h"
#include "support/HostStore.h"
#include "support/HostUnderTest.h"
#include "support/RecordScanner.h"
#include "support/SmallFileSystem.h"
#include "support/TaskSetup.h"
#include "support/TestSupport.h"
#include "tools/ProductSimulator.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Waits until every line has a record and the cursor stands at the end of the file being
// written, then once more after one more line: a pass after everything arrived.
::testing::AssertionResult WaitEveryLine(const CHostUnderTest& host, CRecordScanner& scanner, const TaskSetup& setup,
                                         CAlikeProduct& product)
{
    CStoreView store(host);
    const auto delivered = [&] {
        scanner.Poll();
        return scanner.Distinct(setup.reportType) >= product.Written() &&
               CursorAtEnd(store.Read("\\" + setup.fileName), product.CurrentPath());
    };
    if (!WaitFor(delivered, kDeliveryTimeout))
        return ::testing::AssertionFailure() << scanner.Distinct(setup.reportType) << " of " << product.Written()
                                             << " lines delivered";
    product.Append(1);
    if (!WaitFor(delivered, kDeliveryTimeout))
        return ::testing::AssertionFailure() << "the line after the last pass was not delivered";
    return ::testing::AssertionSuccess();
}

// Writes zeros to `path` until the file system refuses more; the bytes written.
std::uint64_t FillUp(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    static const std::string zeros(64 * 1024, '\0');
    std::uint64_t total = 0;
    for (std::size_t chunk = zeros.size(); chunk > 0;)
    {
        const ssize_t wrote = ::write(fd, zeros.data(), chunk);
        if (wrote > 0)
            total += static_cast<std::uint64_t>(wrote);
        else
            chunk /= 2;  // the last pages: fill them with smaller writes
    }
    ::close(fd);
    return total;
}

CRecordScanner::Validator ValidatorOf(const TaskSetup& setup, const CAlikeProduct& product)
{
    return [&setup, &product](const std::string& type, std::uint64_t sequence, const std::string& record) {
        return record == testsupport::ExpectedRecord(type, product.LineOf(sequence), setup.index);
    };
}

}  // namespace

TEST(HostDiskFull, HostDirectoryFullWhileTheProductWritesDeliversEveryLineOnceWhenSpaceReturns)
{
    std::random_device device;
    const unsigned seed = device();
    std::cout << "seed " << seed << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));

    CHostUnderTest host;
    const char* const runtime[] = {"harvex-host", "libHarvexDLL.so", "libtavrix.so"};
    std::uint64_t runtimeBytes = 0;
    for (const char* name : runtime)
        runtimeBytes += static_cast<std::uint64_t>(FileBytes(host.file(name)));
    // The host directory itself on the small file system: its runtime files, and 3 MiB beside them.
    CSmallFileSystem small(host.path(), runtimeBytes + 3 * kMiB);
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs on the host directory here (needs root and the right to mount)";
    for (const char* name : runtime)
        testsupport::CopyFileTo(testsupport::BinDir() + "/" + name, host.file(name));

    // The product's folder lies outside; the host sees it through a link the operator made.
    testsupport::TempDir outside;
    TaskSetup setup = MakeTask("dsk", "D");
    setup.index = "0;1;13";
    CAlikeProduct product(outside.file("dsk"), "dsk_", setup.tag, LineShape::CommonTail);
    testsupport::MakeDirectories(host.file("log"));
    ASSERT_EQ(::symlink(outside.file("dsk").c_str(), host.file("log/dsk").c_str()), 0);
    CRecordScanner scanner(host.file("tavrix/out/records.log"), {{setup.reportType, setup.tag}},
                           ValidatorOf(setup, product));
    StartCollecting(host, {setup});
    pid_t hostPid = -1;
    ASSERT_TRUE(WaitFor([&] { return (hostPid = HostPid(host)) > 0; }, std::chrono::seconds(10)));

    std::atomic<bool> stop{false};
    std::string error;
    std::thread writer([&] {
        try
        {
            std::mt19937 random(seed);
            std::uniform_int_distribution<int> rotateAfterMs(600, 2400);
            Clock::time_point next = Clock::now();
            Clock::time_point rotateAt = next + std::chrono::milliseconds(rotateAfterMs(random));
            while (!stop)
            {
                product.Append(20);
                if (Clock::now() >= rotateAt)
                {
                    product.Rotate();
                    rotateAt = Clock::now() + std::chrono::milliseconds(rotateAfterMs(random));
                }
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
    });

    // The schedule of the run: room until a pass has delivered, about 14 s full (kept full as
    // the host frees pages), then room again for a few seconds of writing.
    EXPECT_TRUE(WaitFor(
        [&] {
            scanner.Poll();
            return scanner.Distinct(setup.reportType) > 0;
        },
        kDeliveryTimeout));
    const std::string ballast = host.file("ballast");
    std::int64_t mostFree = 0;
    const Clock::time_point fullUntil = Clock::now() + std::chrono::seconds(14);
    while (Clock::now() < fullUntil)
    {
        FillUp(ballast);
        mostFree = std::max(mostFree, small.FreeBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // What the full disk held back: lines written but without a record when space returns.
    scanner.Poll();
    const std::uint64_t heldBack = product.Written() - scanner.Distinct(setup.reportType);
    ASSERT_EQ(::unlink(ballast.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    writer.join();
    ASSERT_TRUE(error.empty()) << "the product failed: " << error;
    EXPECT_LT(mostFree, 64 * 1024) << "the file system was never full";

    EXPECT_TRUE(WaitEveryLine(host, scanner, setup, product));
    EXPECT_EQ(HostPid(host), hostPid) << "the host did not run through";
    const ExactlyOnceFigures figures =
        JudgeExactlyOnce(scanner, setup.reportType, product.Written(), host.file("tavrix/out/records.log"));
    PrintFigures("host_directory_full", figures);
    std::cout << "[ figures  ] host_directory_full: rotations " << product.Rotations()
              << ", lines without a record when the space returned " << heldBack << std::endl;
    EXPECT_TRUE(figures.Clean()) << figures.Text();
    if (!scanner.Damaged().empty())
        ADD_FAILURE() << "first damaged record: " << scanner.Damaged().front();
    // The disk was full for more than two passes at 1,000 lines/s: far more than one pass's
    // worth of lines waited for the space. (They wait for their copy into the data directory or,
    // when that went through, for "write"; which of the two depends on where the disk filled.)
    EXPECT_GT(heldBack, 6000u) << "the full disk held nothing back: the run did not test it";
    EXPECT_EQ(host.Stop(), 0);
}

TEST(HostDiskFull, FullRecordsDirectoryHoldsTheTaskAndDeliversEverythingOnceWhenSpaceReturns)
{
    CHostUnderTest host;
    CSmallFileSystem out(host.file("tavrix/out"), 64 * 1024);
    if (!out.Mounted())
        GTEST_SKIP() << "cannot mount a tmpfs on tavrix/out here (needs root and the right to mount)";
    TaskSetup setup = MakeTask("rec", "R");
    setup.index = "";  // every field: the records of 3,000 lines are several times 64 KiB
    CAlikeProduct product(host.file("log/rec"), "rec_", setup.tag, LineShape::FixedWidth);
    product.Append(3200);
    CRecordScanner scanner(host.file("tavrix/out/records.log"), {{setup.reportType, setup.tag}},
                           ValidatorOf(setup, product));
    StartCollecting(host, {setup});

    const std::string heldBack = "task rec is held back at the first line not delivered";
    ASSERT_TRUE(WaitFor([&] { return host.LogContains(heldBack); }, kDeliveryTimeout))
        << "the host log never says that the task is held back";
    {
        CStoreView store(host);
        const KeyValues values = store.Read("\\" + setup.fileName);
        EXPECT_FALSE(values.hasCursor && values.pos >= static_cast<std::uint64_t>(FileBytes(product.CurrentPath())))
            << "the cursor moved past lines the channel refused";
    }
    scanner.Poll();
    const std::uint64_t deliveredWhileFull = scanner.Distinct(setup.reportType);
    EXPECT_LT(deliveredWhileFull, product.Written());
    product.Append(100);  // the product goes on meanwhile

    ASSERT_TRUE(out.Resize(kMiB));
    EXPECT_TRUE(WaitEveryLine(host, scanner, setup, product));
    EXPECT_TRUE(WaitFor([&] { return host.LogContains("the channel accepts records again: task rec delivers after"); },
                        std::chrono::seconds(10)))
        << "the host log never says that the task delivers again";
    const ExactlyOnceFigures figures =
        JudgeExactlyOnce(scanner, setup.reportType, product.Written(), host.file("tavrix/out/records.log"));
    PrintFigures("records_directory_full", figures);
    std::cout << "[ figures  ] records_directory_full: delivered while full " << deliveredWhileFull << std::endl;
    EXPECT_TRUE(figures.Clean()) << figures.Text();
    if (!scanner.Damaged().empty())
        ADD_FAILURE() << "first damaged record: " << scanner.Damaged().front();
    EXPECT_EQ(host.Stop(), 0);
}
