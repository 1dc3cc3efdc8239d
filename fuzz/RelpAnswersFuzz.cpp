// What a collector sends back over RELP, any bytes, through the session that reads it, looking
// for crashes and for records counted as taken that were not answered.
//
// Properties: the session never takes more than it sent (every end handed back is one it was
// given, later than the one before, and the window never grows); "200" answers are the only way
// a record counts as taken; the same bytes fed whole or cut in two give the same outcome when
// no serverclose ends the reading early.
//
// Input layout: byte 0: syslog commands in the window (mod kWindow + 1); byte 1: the place of
// the cut, as a share of the rest (mod 256); the rest is what the collector sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/RelpSession.h"
#include "fuzz/FuzzInput.h"

namespace {

struct Outcome
{
    bool failed = false;
    bool serverClose = false;
    bool opened = false;
    std::uint64_t taken = 0;
    std::size_t unanswered = 0;
};

// Record n of the window ends at (n + 1) * 10.
Outcome Feed(std::size_t commands, const std::string& bytes, std::size_t cut)
{
    CRelpSession session;
    session.Begin();
    std::string out;
    session.AppendOpen(out);
    for (std::size_t n = 0; n < commands; ++n)
        session.AppendSyslog("m", (n + 1) * 10, out);
    Outcome outcome;
    std::size_t unanswered = session.Unacknowledged();
    for (const auto& piece : {bytes.substr(0, cut), bytes.substr(cut)})
    {
        std::string failure;
        const CRelpSession::Answer answer = session.Feed(piece.data(), piece.size(), failure);
        std::uint64_t end = 0;
        if (session.TakeAcknowledged(end))
        {
            if (end <= outcome.taken || end % 10 != 0 || end > commands * 10)
                Finding("an end that was not sent", std::to_string(end));
            outcome.taken = end;
        }
        if (session.Unacknowledged() > unanswered)
            Finding("the window grew", std::to_string(session.Unacknowledged()));
        unanswered = session.Unacknowledged();
        if (answer == CRelpSession::Answer::Failed)
        {
            if (failure.empty())
                Finding("a failure without a reason", bytes);
            outcome.failed = true;
            break;
        }
        if (answer == CRelpSession::Answer::ServerClose)
        {
            outcome.serverClose = true;
            break;
        }
    }
    outcome.opened = session.Opened();
    outcome.unanswered = session.Unacknowledged();
    // Taken records are answered ones: at least "N rsp 3 200\n" (12 bytes) each, and the open's.
    if (outcome.taken / 10 * 12 > bytes.size())
        Finding("more taken than could have been answered", std::to_string(outcome.taken));
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader input{data, size};
    std::uint8_t commandsByte = 0;
    std::uint8_t cutByte = 0;
    if (!input.Byte(commandsByte) || !input.Byte(cutByte))
        return 0;
    const std::size_t commands = commandsByte % (CRelpSession::kWindow + 1);
    const std::string bytes(reinterpret_cast<const char*>(data + input.at), size - input.at);
    const Outcome whole = Feed(commands, bytes, bytes.size());
    const Outcome cut = Feed(commands, bytes, bytes.size() * cutByte / 256);
    if (!whole.serverClose && !cut.serverClose &&
        (whole.failed != cut.failed || whole.opened != cut.opened || whole.taken != cut.taken ||
         whole.unanswered != cut.unanswered))
        Finding("a cut changed the outcome", bytes);
    return 0;
}
