// The acknowledgement ledger: which records.log offset the collector has, worked out from
// frame ends, bytes written and the socket's send queue, with the time given by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "channel/AckLedger.h"

using namespace std::chrono_literals;

namespace {

using Clock = CAckLedger::Clock;

const Clock::time_point kStart = Clock::time_point() + 1000h;

}  // namespace

TEST(AckLedgerTest, DrainedReachesTheLastFrameWhollyAcknowledged)
{
    // Three frames of one connection that started at records.log offset 100: stream bytes
    // 0-40 carry records 100-120, 40-90 carry 120-150, 90-100 carry 150-155.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> frames = {{40, 120}, {90, 150}, {100, 155}};
    const struct
    {
        const char* name;
        std::uint64_t written;
        std::uint64_t queued;
        std::uint64_t drained;
        bool moved;
    } cases[] = {
        {"nothing acknowledged", 100, 100, 100, false},
        {"inside the first frame", 100, 61, 100, false},
        {"exactly the first frame", 100, 60, 120, true},
        {"one byte into the second", 100, 59, 120, true},
        {"all but the last byte", 100, 1, 150, true},
        {"everything", 100, 0, 155, true},
        {"the last frame not yet written in full", 95, 0, 150, true},
        {"a queue longer than what was written is not ours", 100, 101, 100, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CAckLedger ledger(100);
        ledger.StartConnection();
        for (const auto& [streamEnd, recordsEnd] : frames)
            ledger.NoteFrame(streamEnd, recordsEnd);
        ledger.NoteWritten(c.written);
        EXPECT_EQ(ledger.NoteQueued(c.queued, kStart), c.moved);
        EXPECT_EQ(ledger.Drained(), c.drained);
        EXPECT_EQ(ledger.Delivered(), 100u);
        EXPECT_EQ(ledger.AwaitsAcknowledgement(), c.drained != 155);
    }
}

TEST(AckLedgerTest, AcknowledgementsAddUpAcrossWritesAndLooks)
{
    CAckLedger ledger(0);
    ledger.StartConnection();
    ledger.NoteFrame(10, 3);
    ledger.NoteFrame(20, 7);
    ledger.NoteWritten(6);
    EXPECT_FALSE(ledger.NoteQueued(6, kStart));
    ledger.NoteWritten(14);  // 20 in all
    EXPECT_TRUE(ledger.NoteQueued(10, kStart));
    EXPECT_EQ(ledger.Drained(), 3u);
    EXPECT_FALSE(ledger.NoteQueued(10, kStart + 1ms));  // the same count again moves nothing
    EXPECT_TRUE(ledger.NoteQueued(0, kStart + 2ms));
    EXPECT_EQ(ledger.Drained(), 7u);
    EXPECT_FALSE(ledger.AwaitsAcknowledgement());
    EXPECT_FALSE(ledger.NoteQueued(0, kStart + 3ms));  // nothing left to wait for
}

// Acknowledged bytes may still be lost in the collector's receive buffer: they count as
// delivered only when the connection stood for the settle time after them, each at its own
// time, or at once when the connection ended in order.
TEST(AckLedgerTest, DeliveredFollowsDrainedOnlyAfterTheSettleTime)
{
    const auto settle = CAckLedger::SettleTime();
    CAckLedger ledger(50);
    ledger.StartConnection();
    ledger.NoteFrame(10, 60);
    ledger.NoteFrame(20, 70);
    ledger.NoteFrame(30, 80);
    ledger.NoteWritten(30);
    ledger.NoteQueued(20, kStart);         // 60 drained at kStart
    ledger.NoteQueued(10, kStart + 300ms);  // 70 at +300 ms

    ledger.Settle(kStart + settle - 1ms, false);
    EXPECT_EQ(ledger.Delivered(), 50u);
    ledger.Settle(kStart + settle, false);
    EXPECT_EQ(ledger.Delivered(), 60u);
    ledger.Settle(kStart + settle + 299ms, false);
    EXPECT_EQ(ledger.Delivered(), 60u);
    ledger.Settle(kStart + settle + 300ms, false);
    EXPECT_EQ(ledger.Delivered(), 70u);

    ledger.NoteQueued(0, kStart + 2s);  // 80
    ledger.Settle(kStart + 2s, true);
    EXPECT_EQ(ledger.Delivered(), 80u);
    EXPECT_EQ(ledger.Drained(), 80u);
}

TEST(AckLedgerTest, ANewConnectionStartsFromDeliveredAndForgetsTheOldOne)
{
    CAckLedger ledger(0);
    ledger.StartConnection();
    ledger.NoteFrame(100, 10);
    ledger.NoteFrame(200, 20);
    ledger.NoteWritten(200);
    ledger.NoteQueued(100, kStart);  // 10 drained
    ledger.Settle(kStart + CAckLedger::SettleTime(), false);
    ledger.NoteQueued(0, kStart + 5s);  // 20 drained, not settled: the connection is reset
    ledger.EndConnection();
    EXPECT_EQ(ledger.Delivered(), 10u);

    ledger.StartConnection();
    EXPECT_EQ(ledger.Drained(), 10u);
    EXPECT_EQ(ledger.StreamWritten(), 0u);
    EXPECT_FALSE(ledger.AwaitsAcknowledgement());
    // What the lost connection drained never settles on the new one.
    ledger.Settle(kStart + 1h, false);
    EXPECT_EQ(ledger.Delivered(), 10u);
    // The new connection's stream counts from 0.
    ledger.NoteFrame(5, 15);
    ledger.NoteWritten(5);
    EXPECT_TRUE(ledger.NoteQueued(0, kStart + 1h));
    EXPECT_EQ(ledger.Drained(), 15u);
}

TEST(AckLedgerTest, StartingOverForgetsEveryOffset)
{
    CAckLedger ledger(500);
    ledger.StartConnection();
    ledger.NoteFrame(10, 510);
    ledger.NoteWritten(10);
    ledger.NoteQueued(0, kStart);
    ledger.StartOver();
    EXPECT_EQ(ledger.Delivered(), 0u);
    EXPECT_EQ(ledger.Drained(), 0u);
    EXPECT_FALSE(ledger.AwaitsAcknowledgement());
    ledger.Settle(kStart + 1h, true);
    EXPECT_EQ(ledger.Delivered(), 0u);
}
