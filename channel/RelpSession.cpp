#include "channel/RelpSession.h"

#include <cstring>

namespace {

constexpr std::uint32_t kLastTxnr = 999999999;  // nine digits; the next one is 1 again
constexpr std::size_t kMaxNumberDigits = 9;
constexpr std::size_t kMaxCommandLength = 32;
constexpr char kOffer[] = "relp_version=0\nrelp_software=harvex\ncommands=syslog";

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `offers` (the lines after the open answer's status) name the syslog command.
bool OffersSyslog(std::string_view offers)
{
    while (!offers.empty())
    {
        const std::size_t end = offers.find('\n');
        std::string_view line = offers.substr(0, end);
        offers = end == std::string_view::npos ? std::string_view() : offers.substr(end + 1);
        constexpr std::string_view key = "commands=";
        if (line.substr(0, key.size()) != key)
            continue;
        line.remove_prefix(key.size());
        while (!line.empty())
        {
            const std::size_t comma = line.find(',');
            if (line.substr(0, comma) == "syslog")
                return true;
            line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
        }
    }
    return false;
}

// Printable, short, for a log line: the collector chooses these bytes.
std::string Quoted(std::string_view text)
{
    std::string quoted = "\"";
    for (const char c : text.substr(0, 80))
        quoted += c >= ' ' && c <= '~' ? c : '?';
    return quoted + (text.size() > 80 ? "...\"" : "\"");
}

}  // namespace

void CRelpSession::Begin()
{
    m_nNext = 1;
    m_nOpenTxnr = m_nCloseTxnr = 0;
    m_bOpened = m_bClosed = m_bBroken = false;
    m_deqWindow.clear();
    m_strIn.clear();
}

std::uint32_t CRelpSession::NextTransaction()
{
    const std::uint32_t txnr = m_nNext;
    m_nNext = m_nNext == kLastTxnr ? 1 : m_nNext + 1;
    return txnr;
}

void CRelpSession::AppendFrame(std::uint32_t txnr, std::string_view command, std::string_view data, std::string& out)
{
    out += std::to_string(txnr);
    out += ' ';
    out += command;
    out += ' ';
    out += std::to_string(data.size());
    if (!data.empty())
    {
        out += ' ';
        out += data;
    }
    out += '\n';
}

void CRelpSession::AppendOpen(std::string& out)
{
    m_nOpenTxnr = NextTransaction();
    AppendFrame(m_nOpenTxnr, "open", kOffer, out);
}

void CRelpSession::AppendSyslog(std::string_view message, std::uint64_t recordsEnd, std::string& out)
{
    const std::uint32_t txnr = NextTransaction();
    m_deqWindow.push_back(Transaction{txnr, recordsEnd, false});
    AppendFrame(txnr, "syslog", message, out);
}

void CRelpSession::AppendClose(std::string& out)
{
    m_nCloseTxnr = NextTransaction();
    AppendFrame(m_nCloseTxnr, "close", std::string_view(), out);
}

void CRelpSession::MoveOnLast(std::uint64_t to)
{
    if (!m_deqWindow.empty())
        m_deqWindow.back().recordsEnd = to;
}

bool CRelpSession::TakeAcknowledged(std::uint64_t& recordsEnd)
{
    bool moved = false;
    while (!m_deqWindow.empty() && m_deqWindow.front().acknowledged)
    {
        recordsEnd = m_deqWindow.front().recordsEnd;
        m_deqWindow.pop_front();
        moved = true;
    }
    return moved;
}

CRelpSession::Answer CRelpSession::Feed(const char* data, std::size_t size, std::string& failure)
{
    if (m_bBroken)
    {
        failure = "the RELP session has already failed";
        return Answer::Failed;
    }
    m_strIn.append(data, size);
    Answer seen = Answer::Nothing;
    std::size_t start = 0;  // of the first frame not read yet; m_strIn is cut once, at the end
    while (start < m_strIn.size() && seen != Answer::ServerClose)
    {
        std::size_t used = 0;
        std::uint32_t txnr = 0;
        std::string_view command;
        std::string_view frameData;
        const Parsed parsed = ParseFrame(start, used, txnr, command, frameData, failure);
        if (parsed == Parsed::Incomplete)
            break;
        Answer answer = Answer::Failed;
        if (parsed == Parsed::Frame)
        {
            if (command == "rsp")
                answer = TakeAnswer(txnr, frameData, failure);
            else if (command == "serverclose")
                answer = Answer::ServerClose;
            else
                failure = "the collector sent the RELP command " + Quoted(command) + ", which a client does not take";
        }
        if (answer == Answer::Failed)
        {
            m_bBroken = true;
            m_strIn.clear();
            return Answer::Failed;
        }
        if (answer == Answer::ServerClose || seen == Answer::Nothing)
            seen = answer;
        start += used;
    }
    m_strIn.erase(0, start);
    return seen;
}

// Reads the frame at `start` in m_strIn; `used` is its length.
CRelpSession::Parsed CRelpSession::ParseFrame(std::size_t start, std::size_t& used, std::uint32_t& txnr,
                                              std::string_view& command, std::string_view& data,
                                              std::string& failure) const
{
    const std::string_view in = std::string_view(m_strIn).substr(start);
    std::size_t at = 0;
    // A number of one to nine digits ending in a space (or, for the length, maybe a newline).
    auto readNumber = [&](const char* what, std::uint64_t& number, bool lengthField) -> Parsed {
        number = 0;
        const std::size_t first = at;
        while (at < in.size() && IsDigit(in[at]))
        {
            if (at - first == kMaxNumberDigits)
            {
                failure = std::string("the collector's RELP ") + what + " has more than nine digits";
                return Parsed::Failed;
            }
            number = number * 10 + static_cast<std::uint64_t>(in[at] - '0');
            ++at;
        }
        if (at == in.size())
            return Parsed::Incomplete;
        if (at == first || !(in[at] == ' ' || (lengthField && in[at] == '\n')))
        {
            failure = std::string("the collector's RELP frame has no valid ") + what + ": " + Quoted(in.substr(0, at + 1));
            return Parsed::Failed;
        }
        return Parsed::Frame;
    };

    std::uint64_t number = 0;
    Parsed parsed = readNumber("transaction number", number, false);
    if (parsed != Parsed::Frame)
        return parsed;
    txnr = static_cast<std::uint32_t>(number);
    ++at;

    const std::size_t commandStart = at;
    while (at < in.size() && IsLetter(in[at]))
    {
        if (at - commandStart == kMaxCommandLength)
        {
            failure = "the collector's RELP command is longer than 32 letters";
            return Parsed::Failed;
        }
        ++at;
    }
    if (at == in.size())
        return Parsed::Incomplete;
    if (at == commandStart || in[at] != ' ')
    {
        failure = "the collector's RELP frame has no valid command: " + Quoted(in.substr(0, at + 1));
        return Parsed::Failed;
    }
    command = in.substr(commandStart, at - commandStart);
    ++at;

    std::uint64_t length = 0;
    parsed = readNumber("data length", length, true);
    if (parsed != Parsed::Frame)
        return parsed;
    if (length > kMaxAnswerData)
    {
        failure = "the collector's RELP frame announces " + std::to_string(length) + " bytes of data, more than " +
                  std::to_string(kMaxAnswerData);
        return Parsed::Failed;
    }
    if (length > 0)
    {
        if (in[at] != ' ')
        {
            failure = "the collector's RELP frame has no space before its data";
            return Parsed::Failed;
        }
        ++at;
    }
    if (in.size() - at < length + 1)
        return Parsed::Incomplete;
    data = in.substr(at, length);
    at += length;
    if (in[at] != '\n')
    {
        failure = "the collector's RELP frame does not end in a newline after its " + std::to_string(length) +
                  " bytes of data";
        return Parsed::Failed;
    }
    used = at + 1;
    return Parsed::Frame;
}

// An "rsp" for `txnr`: "200 OK", or another status with its text, then maybe a newline and
// more lines.
CRelpSession::Answer CRelpSession::TakeAnswer(std::uint32_t txnr, std::string_view data, std::string& failure)
{
    if (data.size() < 3 || !IsDigit(data[0]) || !IsDigit(data[1]) || !IsDigit(data[2]) ||
        (data.size() > 3 && data[3] != ' ' && data[3] != '\n'))
    {
        failure = "the collector's RELP answer to transaction " + std::to_string(txnr) + " has no status: " + Quoted(data);
        return Answer::Failed;
    }
    const bool ok = data.substr(0, 3) == "200";
    const std::size_t lineEnd = data.find('\n');
    const std::string_view statusLine = data.substr(0, lineEnd);
    if (txnr != 0 && txnr == m_nOpenTxnr && !m_bOpened)
    {
        if (!ok)
        {
            failure = "the collector refused the RELP session: " + Quoted(statusLine);
            return Answer::Failed;
        }
        if (lineEnd == std::string_view::npos || !OffersSyslog(data.substr(lineEnd + 1)))
        {
            failure = "the collector does not offer the RELP syslog command";
            return Answer::Failed;
        }
        m_bOpened = true;
        return Answer::Progress;
    }
    if (txnr != 0 && txnr == m_nCloseTxnr && !m_bClosed)
    {
        m_bClosed = true;
        return Answer::Progress;
    }
    if (!m_deqWindow.empty())
    {
        const std::uint32_t first = m_deqWindow.front().txnr;
        const std::uint64_t index = txnr >= first ? txnr - first : static_cast<std::uint64_t>(txnr) + kLastTxnr - first;
        if (txnr != 0 && index < m_deqWindow.size() && !m_deqWindow[index].acknowledged)
        {
            if (!ok)
            {
                failure = "the collector refused a record (RELP transaction " + std::to_string(txnr) +
                          "): " + Quoted(statusLine);
                return Answer::Failed;
            }
            m_deqWindow[index].acknowledged = true;
            return Answer::Progress;
        }
    }
    failure = "the collector answered RELP transaction " + std::to_string(txnr) + ", which is not open";
    return Answer::Failed;
}
