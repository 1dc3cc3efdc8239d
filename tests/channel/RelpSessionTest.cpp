// The RELP session's frames and its reading of what a collector answers, the hostile and the
// garbled included: a record counts as taken only on its own "200" answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "channel/RelpSession.h"

namespace {

constexpr char kOpenAnswer[] = "1 rsp 65 200 OK\nrelp_version=0\nrelp_software=collector,1.0\ncommands=syslog\n";

// A session opened, with syslog commands 2, 3 and 4 in flight for records ending at 10, 20, 30.
CRelpSession OpenedWithThree()
{
    CRelpSession session;
    session.Begin();
    std::string out;
    session.AppendOpen(out);
    std::string failure;
    EXPECT_EQ(session.Feed(kOpenAnswer, sizeof kOpenAnswer - 1, failure), CRelpSession::Answer::Progress) << failure;
    for (std::uint64_t end : {10, 20, 30})
        session.AppendSyslog("m", end, out);
    return session;
}

std::string Answered(const std::string& text, std::size_t& unanswered)
{
    CRelpSession session = OpenedWithThree();
    std::string failure;
    const CRelpSession::Answer answer = session.Feed(text.data(), text.size(), failure);
    std::uint64_t end = 0;
    const bool moved = session.TakeAcknowledged(end);
    unanswered = session.Unacknowledged();
    switch (answer)
    {
    case CRelpSession::Answer::Failed:
        return "failed: " + failure;
    case CRelpSession::Answer::ServerClose:
        return "serverclose";
    default:
        return moved ? "taken to " + std::to_string(end) : "nothing taken";
    }
}

}  // namespace

TEST(RelpSessionTest, FramesTheOpenOfferCommandsAndClose)
{
    CRelpSession session;
    session.Begin();
    std::string out;
    session.AppendOpen(out);
    EXPECT_EQ(out, "1 open 51 relp_version=0\nrelp_software=harvex\ncommands=syslog\n");
    out.clear();
    std::string failure;
    ASSERT_EQ(session.Feed(kOpenAnswer, sizeof kOpenAnswer - 1, failure), CRelpSession::Answer::Progress) << failure;
    EXPECT_TRUE(session.Opened());
    session.AppendSyslog("<14>1 - h harvex - - - a|b", 27, out);
    session.AppendSyslog(std::string("x\0y", 3), 31, out);
    session.AppendClose(out);
    const char expected[] = "2 syslog 26 <14>1 - h harvex - - - a|b\n3 syslog 3 x\0y\n4 close 0\n";
    EXPECT_EQ(out, std::string(expected, sizeof expected - 1));
    EXPECT_EQ(session.Unacknowledged(), 2u);
}

TEST(RelpSessionTest, TakesOnlyWhatWasAnsweredWithOkAndInOrder)
{
    struct Row
    {
        const char* name;
        std::string reply;
        std::string expected;
        std::size_t unanswered;
    };
    const std::vector<Row> rows = {
        {"one answer", "2 rsp 6 200 OK\n", "taken to 10", 2},
        {"all three in one read", "2 rsp 6 200 OK\n3 rsp 6 200 OK\n4 rsp 6 200 OK\n", "taken to 30", 0},
        {"status without text", "2 rsp 3 200\n", "taken to 10", 2},
        {"out of order waits for the oldest", "3 rsp 6 200 OK\n4 rsp 6 200 OK\n", "nothing taken", 3},
        {"a gap stops the count", "2 rsp 6 200 OK\n4 rsp 6 200 OK\n", "taken to 10", 2},
        {"half a frame", "2 rsp 6 200", "nothing taken", 3},
        {"half a number", "2", "nothing taken", 3},
        {"serverclose", "0 serverclose 0\n", "serverclose", 3},
        {"answers before a serverclose count", "2 rsp 6 200 OK\n0 serverclose 0\n", "serverclose", 2},
        {"refused", "2 rsp 25 500 queue full, try later\n", "failed: the collector refused a record", 3},
        {"refused after an answer", "2 rsp 6 200 OK\n3 rsp 7 500 ERR\n", "failed: the collector refused", 2},
        {"transaction not open", "9 rsp 6 200 OK\n", "failed: the collector answered RELP transaction 9", 3},
        {"transaction zero", "0 rsp 6 200 OK\n", "failed: the collector answered RELP transaction 0", 3},
        {"the open again", "1 rsp 6 200 OK\n", "failed: the collector answered RELP transaction 1", 3},
        {"answered twice", "2 rsp 6 200 OK\n2 rsp 6 200 OK\n", "failed: the collector answered RELP transaction 2",
         2},
        {"ten-digit transaction", "1234567890 rsp 6 200 OK\n", "failed: the collector's RELP transaction number has more", 3},
        {"letters for a number", "x rsp 6 200 OK\n", "failed: the collector's RELP frame has no valid transaction", 3},
        {"no space after the number", "2\trsp 6 200 OK\n", "failed: the collector's RELP frame has no valid transaction",
         3},
        {"empty command", "2  6 200 OK\n", "failed: the collector's RELP frame has no valid command", 3},
        {"long command", "2 " + std::string(40, 'r') + " 6 200 OK\n", "failed: the collector's RELP command is longer", 3},
        {"command with a digit", "2 rsp2 6 200 OK\n", "failed: the collector's RELP frame has no valid command", 3},
        {"a client's command", "2 syslog 6 200 OK\n", "failed: the collector sent the RELP command \"syslog\"", 3},
        {"length not a number", "2 rsp six 200 OK\n", "failed: the collector's RELP frame has no valid data length", 3},
        {"huge length", "2 rsp 999999999 200", "failed: the collector's RELP frame announces 999999999 bytes", 3},
        {"negative length", "2 rsp -6 200 OK\n", "failed: the collector's RELP frame has no valid data length", 3},
        {"length too short", "2 rsp 3 200 OK\n", "failed: the collector's RELP frame does not end in a newline", 3},
        {"no space before the data", "2 rsp 6\n200 OK\n", "failed: the collector's RELP frame has no space before", 3},
        {"carriage return trailer", "2 rsp 6 200 OK\r\n", "failed: the collector's RELP frame does not end in a newline",
         3},
        {"no status", "2 rsp 2 OK\n", "failed: the collector's RELP answer to transaction 2 has no status", 3},
        {"status of two digits", "2 rsp 5 20 OK\n", "failed: the collector's RELP answer to transaction 2 has no status",
         3},
        {"status run into its text", "2 rsp 5 200OK\n", "failed: the collector's RELP answer to transaction 2 has no status",
         3},
        {"bytes after the trailer, garbled", "2 rsp 6 200 OK\n\x01\x02garbage\n", "failed: the collector's RELP frame",
         2},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::size_t unanswered = 0;
        const std::string got = Answered(row.reply, unanswered);
        EXPECT_EQ(got.substr(0, row.expected.size()), row.expected) << got;
        EXPECT_EQ(unanswered, row.unanswered);
    }
}

TEST(RelpSessionTest, RefusesAnOpenAnswerThatDoesNotOpen)
{
    struct Row
    {
        const char* name;
        std::string reply;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"refused", "1 rsp 23 500 unsupported version\n", "the collector refused the RELP session: \"500 unsupported"},
        {"no offers", "1 rsp 6 200 OK\n", "the collector does not offer the RELP syslog command"},
        {"no syslog", "1 rsp 30 200 OK\ncommands=eventlog,other\n", "does not offer the RELP syslog command"},
        {"syslog as part of a name", "1 rsp 26 200 OK\ncommands=syslogging\n", "does not offer the RELP syslog command"},
        {"an answer to a record before the open", "2 rsp 6 200 OK\n", "answered RELP transaction 2, which is not open"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CRelpSession session;
        session.Begin();
        std::string out;
        session.AppendOpen(out);
        std::string failure;
        EXPECT_EQ(session.Feed(row.reply.data(), row.reply.size(), failure), CRelpSession::Answer::Failed);
        EXPECT_NE(failure.find(row.failure), std::string::npos) << failure;
        EXPECT_FALSE(session.Opened());
        // A failed session stays failed, whatever comes after.
        EXPECT_EQ(session.Feed(kOpenAnswer, sizeof kOpenAnswer - 1, failure), CRelpSession::Answer::Failed);
    }
    CRelpSession session;
    session.Begin();
    std::string out;
    session.AppendOpen(out);
    std::string failure;
    const std::string offers = "1 rsp 46 200 OK\nrelp_version=0\ncommands=eventlog,syslog\n";
    EXPECT_EQ(session.Feed(offers.data(), offers.size(), failure), CRelpSession::Answer::Progress) << failure;
    EXPECT_TRUE(session.Opened());
}

// The same answers cut anywhere: what the collector's system hands over in pieces reads the same.
TEST(RelpSessionTest, AnswersSplitAtAnyByteReadTheSame)
{
    const unsigned seed = std::random_device{}();
    std::printf("RelpSessionTest seed %u\n", seed);
    std::mt19937 random(seed);
    CRelpSession session;
    session.Begin();
    std::string out;
    session.AppendOpen(out);
    std::string replies = kOpenAnswer;
    for (std::uint64_t n = 0; n < CRelpSession::kWindow; ++n)
    {
        ASSERT_FALSE(session.WindowFull());
        session.AppendSyslog("m", (n + 1) * 100, out);
        // The first syslog command is transaction 2, as the open was 1.
        replies += std::to_string(n + 2) + " rsp 6 200 OK\n";
    }
    EXPECT_TRUE(session.WindowFull());
    std::uint64_t taken = 0;
    std::string failure;
    for (std::size_t at = 0; at < replies.size();)
    {
        const std::size_t piece = std::min<std::size_t>(replies.size() - at, 1 + random() % 23);
        ASSERT_NE(session.Feed(replies.data() + at, piece, failure), CRelpSession::Answer::Failed) << failure;
        at += piece;
        std::uint64_t end = 0;
        if (session.TakeAcknowledged(end))
        {
            EXPECT_GT(end, taken);
            taken = end;
        }
    }
    EXPECT_EQ(taken, CRelpSession::kWindow * 100);
    EXPECT_EQ(session.Unacknowledged(), 0u);
}
