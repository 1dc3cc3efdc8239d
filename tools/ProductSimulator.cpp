/*
 * Writes, renames, empties and deletes CSV log files on command, and reads back the records made
 * from them. AppendLines builds each line from its sequence number alone through MakeLine, and
 * WriteWholeLines groups the lines into bounded writes. Two counters carry the state between
 * calls: the lines written so far give the next sequence number, and the next finished number
 * gives the name Rotate uses. POCO errors from file operations leave as std::system_error. The
 * free functions at the end take a record apart again, so that its line id can be matched with a
 * written line.
 */
#include "tools/ProductSimulator.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "platform/AppendOnlyFile.h"

namespace
{

// POCO names files in UTF-8 on every system, as the module does.
[[noreturn]] void ThrowFailure(const std::string& what, const Poco::Exception& error)
{
    // The code is io_error whatever went wrong; the real cause stands only in the text taken from
    // POCO.
    throw std::system_error(std::make_error_code(std::errc::io_error), what + ": " + error.displayText());
}

// A path that POCO cannot query counts as absent, so Rotate then acts as if there were no file.
bool PathExists(const std::string& path)
{
    try
    {
        return Poco::File(path).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

// Stricter than std::stoull, which would accept leading blanks, a sign or trailing text; the
// constructor relies on this before converting.
bool AllDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// One middle field of a line. Field 1 is always the time; the later fields cycle through the
// other columns of a firewall log, kept short so that 20 fields fit in 200 bytes.
void AppendMiddleField(std::string& out, unsigned position, std::uint64_t s)
{
    static const char* const kPorts[] = {"80", "443", "53", "22", "8080", "3389"};
    static const char* const kProtocols[] = {"TCP", "UDP", "ICMP"};
    static const char* const kActions[] = {"allow", "deny", "drop"};
    static const char* const kApps[] = {"web", "dns", "ssh", "rdp"};
    // Small enough for unsigned. The products u * 13 and u * 1373 below may wrap, which is defined
    // for unsigned, and the remainder taken afterwards keeps them in range.
    const unsigned u = static_cast<unsigned>(s % 1000000007u);
    char buffer[64];
    int n = 0;
    // Positions 2 to 14 take cases 1 to 13 (13 being the default), then the cycle restarts:
    // position 15 gives 1 + 13 % 13 = 1. The time is left out of the cycle, so it appears only in
    // field 1.
    switch (position <= 1 ? 0 : 1 + (position - 2) % 13)
    {
    case 0:
    {
        // One second per sequence number. For s = 90061 the remainder is 3661 and the day 1 + 1 %
        // 28 = 2, giving "2024-01-02 01:01:01". Days stay within 1 to 28.
        const unsigned seconds = static_cast<unsigned>(s % 86400);
        n = std::snprintf(buffer, sizeof buffer, "2024-01-%02u %02u:%02u:%02u",
                          static_cast<unsigned>(1 + (s / 86400) % 28), seconds / 3600, seconds / 60 % 60,
                          seconds % 60);
        break;
    }
    case 1:
        n = std::snprintf(buffer, sizeof buffer, "10.0.%u.%u", u / 256 % 256, u % 256);
        break;
    case 2:
        n = std::snprintf(buffer, sizeof buffer, "%u", 1024 + u % 64000);
        break;
    case 3:
        n = std::snprintf(buffer, sizeof buffer, "172.16.%u.%u", u % 16, u * 13 % 254 + 1);
        break;
    case 4:
        n = std::snprintf(buffer, sizeof buffer, "%s", kPorts[s % 6]);
        break;
    case 5:
        n = std::snprintf(buffer, sizeof buffer, "%s", kProtocols[s % 3]);
        break;
    case 6:
        n = std::snprintf(buffer, sizeof buffer, "%s", kActions[s % 3]);
        break;
    case 7:
        n = std::snprintf(buffer, sizeof buffer, "rule-%u", u % 50);
        break;
    case 8:
        n = std::snprintf(buffer, sizeof buffer, "eth%u", u % 4);
        break;
    case 9:
        n = std::snprintf(buffer, sizeof buffer, "%u", u * 1373 % 10000);
        break;
    // "%%20" prints as "%20", so the raw text already looks percent-encoded; it comes back intact
    // only if it is encoded once and decoded once.
    case 10:
        // Characters the encoder must escape: "%", "|", "?", "=" and "/".
        n = std::snprintf(buffer, sizeof buffer, "/q?a=%%20|%u", u % 100);
        break;
    case 11:
        n = std::snprintf(buffer, sizeof buffer, "%s", s % 2 ? "out" : "in");
        break;
    case 12:
        // Now and then a user name with non-ASCII bytes (UTF-8 e-acute).
        n = s % 5 == 0 ? std::snprintf(buffer, sizeof buffer, "jos\xC3\xA9")
                       : std::snprintf(buffer, sizeof buffer, "u%u", u % 100);
        break;
    default:
        n = std::snprintf(buffer, sizeof buffer, "%s", kApps[s % 4]);
        break;
    }
    // The longest text is the 19-character time, well inside the buffer, so n is the true length
    // and nothing is cut.
    out.append(buffer, static_cast<std::size_t>(n));
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

CProductSimulator::CProductSimulator(ProductSimulatorOptions options) : m_objOptions(std::move(options))
{
    if (m_objOptions.logDirectory.empty() || m_objOptions.logName.empty())
        throw std::invalid_argument("product simulator: log folder and log name must be given");
    // Must come before the next check: with fewer than 3 fields, the unsigned fields - 3 would
    // wrap to a huge number and let any quotedFields pass.
    if (m_objOptions.fields < 3)
        throw std::invalid_argument("product simulator: a line needs at least 3 fields");
    if (m_objOptions.quotedFields > m_objOptions.fields - 3)
        throw std::invalid_argument("product simulator: at most fields - 3 fields can be quoted");

    std::filesystem::create_directories(std::filesystem::u8path(m_objOptions.logDirectory));
    m_strCurrentPath = m_objOptions.logDirectory + "/" + m_objOptions.logName;

    // A product restarted on its old folder goes on numbering after its last finished file.
    const std::string& prefix = m_objOptions.finishedPrefix;
    const std::string& suffix = m_objOptions.finishedSuffix;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(m_objOptions.logDirectory)))
    {
        const std::string name = entry.path().filename().u8string();
        // The name must be longer than prefix and suffix together, so that the two cannot overlap
        // and at least one character is left between them.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // 18 digits fit in 64 bits even after adding 1, while longer texts could make std::stoull
        // throw. The maximum is needed because a directory is listed in no set order.
        // "fw_000007.log" makes 8 the next number.
        if (AllDigits(digits) && digits.size() < 19)
            m_nNextFinished = std::max<std::uint64_t>(m_nNextFinished, std::stoull(digits) + 1);
    }
}

std::uint64_t CProductSimulator::AppendLines(std::uint64_t count, std::size_t chunkBytes)
{
    // Taken before writing, because each flush moves m_nLinesWritten on. With a count of 0 this is
    // the number the next line will get, and no file is created.
    const std::uint64_t first = m_objOptions.firstSequence + m_nLinesWritten;
    if (count == 0)
        return first;
    // Opened anew on each call, so after a Rotate the same path gives a fresh file. It is closed
    // before returning, so that Rotate does not rename a file still held open here.
    CAppendOnlyFile file(m_strCurrentPath);
    WriteWholeLines(file, first, count, chunkBytes == 0 ? 1 : chunkBytes);
    file.Close();
    return first;
}

void CProductSimulator::WriteWholeLines(CAppendOnlyFile& file, std::uint64_t first, std::uint64_t count,
                                        std::size_t chunkBytes)
{
    std::string buffer;
    // The cap of 1 MiB keeps a very large chunkBytes from reserving that much memory up front.
    buffer.reserve(std::min<std::size_t>(chunkBytes, 1 << 20));
    std::uint64_t linesInBuffer = 0;

    // The counters move only after Write has returned, so lines of a write that throws are not
    // counted. The callback runs last and sees the updated counters.
    auto flush = [&]()
    {
        file.Write(buffer.data(), buffer.size());
        ++m_nWriteCalls;
        m_nLinesWritten += linesInBuffer;
        buffer.clear();
        linesInBuffer = 0;
        if (m_objOptions.afterWrite)
            m_objOptions.afterWrite();
    };

    const char* lineEnd = LineEnd();
    for (std::uint64_t sequence = first; sequence < first + count; ++sequence)
    {
        std::string line = MakeLine(sequence);
        line += lineEnd;
        // With 200-byte lines and a limit of 500, a third line would make 600, so two lines go out
        // per write. An empty buffer is never flushed, which lets an overlong line go out alone.
        if (!buffer.empty() && buffer.size() + line.size() > chunkBytes)
            flush();
        buffer += line;
        ++linesInBuffer;
    }
    if (!buffer.empty())
        flush();
}

std::string CProductSimulator::FinishedName(std::uint64_t number) const
{
    // Room for the 20 digits of the largest 64-bit number and the ending zero; numbers above
    // 999999 simply get longer names.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%06" PRIu64, number);
    return m_objOptions.finishedPrefix + digits + m_objOptions.finishedSuffix;
}

std::string CProductSimulator::Rotate()
{
    if (!PathExists(m_strCurrentPath))
        return std::string();
    // The number is used up even when the rename fails, so a later Rotate leaves a gap instead of
    // trying the same name again.
    std::string name = FinishedName(m_nNextFinished++);
    // rename() would silently replace a file of that name; never destroy a finished log.
    while (PathExists(m_objOptions.logDirectory + "/" + name))
        name = FinishedName(m_nNextFinished++);
    try
    {
        Poco::File(m_strCurrentPath).renameTo(m_objOptions.logDirectory + "/" + name);
    }
    catch (const Poco::Exception& error)
    {
        ThrowFailure("rename " + m_strCurrentPath, error);
    }
    return name;
}

void CProductSimulator::Truncate()
{
    try
    {
        // The line counter is left alone, so sequence numbers go on after the truncation and ids
        // are not repeated.
        Poco::File(m_strCurrentPath).setSize(0);
    }
    catch (const Poco::FileNotFoundException&)
    {
    }
    catch (const Poco::Exception& error)
    {
        ThrowFailure("truncate " + m_strCurrentPath, error);
    }
}

bool CProductSimulator::DeleteFinished(const std::string& name)
{
    const std::string path = m_objOptions.logDirectory + "/" + name;
    try
    {
        // m_nNextFinished does not go back, so this object does not give the deleted name to a
        // later file.
        Poco::File(path).remove();
        return true;
    }
    catch (const Poco::FileNotFoundException&)
    {
        return false;
    }
    catch (const Poco::Exception& error)
    {
        ThrowFailure("unlink " + path, error);
    }
}

std::string CProductSimulator::LineId(const std::string& tag, std::uint64_t sequence)
{
    char digits[24];
    std::snprintf(digits, sizeof digits, "%08" PRIu64, sequence);
    return tag + "-" + digits;
}

// Depends on the options and the sequence number only, so a test can rebuild any written line for
// comparison.
std::string CProductSimulator::MakeLine(std::uint64_t sequence) const
{
    static const char kPadding[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const unsigned fields = m_objOptions.fields;
    std::string line;
    line.reserve(m_objOptions.lineBytes);
    line += LineId(m_objOptions.tag, sequence);
    // Written as i + 2 < fields to avoid unsigned subtraction. With 20 fields the middle ones are
    // 1 to 17, the padding is 18 and the last is 19.
    for (unsigned i = 1; i + 2 < fields; ++i)
    {
        line += ',';
        const bool quoted = i <= m_objOptions.quotedFields;
        if (quoted)
            line += '"';
        AppendMiddleField(line, i, sequence);
        if (quoted)
            line += '"';
    }
    std::string last = "s";
    char hex[24];
    // The product is cut to its low 32 bits, so the field has at most 9 characters. Sequence 1
    // gives "s9e3779b1".
    std::snprintf(hex, sizeof hex, "%" PRIx32, static_cast<std::uint32_t>(sequence * 2654435761u));
    last += hex;

    // Padding goes before the last field, which must stay unquoted and short.
    const std::size_t lineEnd = m_objOptions.crlf ? 2 : 1;
    // The 2 stands for the commas around the padding. With 150 bytes so far, a last field of 9 and
    // LF, fixed is 162 and 38 bytes of padding reach 200. A line already too long gets an empty
    // padding field and stays longer than lineBytes.
    const std::size_t fixed = line.size() + 2 + last.size() + lineEnd;
    const std::size_t padding = m_objOptions.lineBytes > fixed ? m_objOptions.lineBytes - fixed : 0;
    line += ',';
    // Shifts the start of the 62-character alphabet with each line, so neighbouring lines differ
    // in their padding: sequence 63 starts at "b".
    const std::size_t start = sequence % 62;
    for (std::size_t k = 0; k < padding; ++k)
        line += kPadding[(start + k) % 62];
    line += ',';
    line += last;
    return line;
}

std::string PercentDecode(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // Both digits must lie inside the text, so "100%" stays as it is. "%7C" gives 7 * 16 + 12
        // = 124, which is "|". Decoded output is not scanned again: "%2520" becomes "%20".
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0)
        {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        }
        else
        {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string RecordLineId(const std::string& record)
{
    const std::size_t start = record.find('|');
    if (start == std::string::npos)
        return std::string();
    // The field is cut out before decoding, so an escaped "|" inside it does not end it early.
    // Without a second "|" the field runs to the end of the record.
    const std::size_t end = record.find('|', start + 1);
    return PercentDecode(
        record.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
}

std::map<std::string, unsigned> CountRecordIds(const std::string& recordsPath)
{
    std::map<std::string, unsigned> counts;
    std::ifstream in(recordsPath, std::ios::binary);
    std::string record;
    while (std::getline(in, record))
    {
        if (record.find('|') == std::string::npos)
            continue;
        // An id with a count above 1 was delivered more than once; a written id absent from the
        // map did not arrive.
        ++counts[RecordLineId(record)];
    }
    return counts;
}
