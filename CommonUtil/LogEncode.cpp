/*
 * Turns log text into upper-case hex of complemented bytes and back, and restores whole log lines.
 * EncodeLogText and DecodeLogText are exact inverses working on raw bytes, whatever the code page.
 * DecodeLogLine walks the columns of a line from left to right, decodes the logger name and the
 * message through DecodeLogText, and hands the input back as it came as soon as one step does not
 * fit.
 */
#include "CommonUtil/LogEncode.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Only the digits the encoder writes count: anything else is not an encoded text.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr clips at the end of the text, so a text shorter than the prefix compares unequal
    // instead of being read past its end.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string EncodeLogText(std::string_view text)
{
    std::string encoded;
    encoded.resize(text.size() * 2);
    std::size_t out = 0;
    for (char c : text)
    {
        // The inner cast keeps bytes from 0x80 up from being sign-extended; ~ works on int, so the
        // outer cast cuts the result back to eight bits. 'a' is 0x61, its complement 0x9E, written
        // as "9E".
        const unsigned char complement = static_cast<unsigned char>(~static_cast<unsigned char>(c));
        encoded[out++] = kHexDigits[complement >> 4];
        encoded[out++] = kHexDigits[complement & 0x0F];
    }
    return encoded;
}

bool DecodeLogText(std::string_view encoded, std::string& text)
{
    if (encoded.size() % 2 != 0)
        return false;
    std::string decoded;
    decoded.resize(encoded.size() / 2);
    for (std::size_t i = 0; i < decoded.size(); ++i)
    {
        const int high = HexValue(encoded[2 * i]);
        const int low = HexValue(encoded[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // The complement is taken on an int and the cast keeps its low byte: "9E" gives 0x9E and
        // so 0x61, 'a'.
        decoded[i] = static_cast<char>(~((high << 4) | low));
    }
    // Assigned only once every pair has been read, so a failed call leaves the caller's text
    // untouched. An empty input succeeds with an empty text.
    text = std::move(decoded);
    return true;
}

std::string DecodeLogLine(std::string_view line)
{
    // Layout: "<date> <time> [<thread>] <level> <logger> - <message>". Only the logger column
    // is looked at for the name, so a plain message that happens to contain the prefixes
    // stays as it is.
    std::string_view body = line;
    std::string_view lineEnd;
    // A carriage return left from a CRLF line end would make the message's hex invalid, so it is
    // set aside and put back at the end.
    if (!body.empty() && body.back() == '\r')
    {
        lineEnd = body.substr(body.size() - 1);
        body.remove_suffix(1);
    }

    const std::size_t date = body.find(' ');
    if (date == std::string_view::npos)
        return std::string(line);
    const std::size_t time = body.find(' ', date + 1);
    if (time == std::string_view::npos || body.substr(time + 1, 1) != "[")
        return std::string(line);
    const std::size_t thread = body.find("] ", time + 1);
    if (thread == std::string_view::npos)
        return std::string(line);
    std::size_t pos = thread + 2;
    while (pos < body.size() && body[pos] != ' ')
        ++pos;  // level name; may be missing for a level the library has no name for
    if (pos == body.size())
        return std::string(line);
    // The level is padded to five characters, so "INFO" is followed by two spaces before the
    // logger name.
    while (pos < body.size() && body[pos] == ' ')
        ++pos;
    const std::size_t nameStart = pos;

    std::string_view rest = body.substr(nameStart);
    if (!StartsWith(rest, kLogNamePrefix))
        return std::string(line);
    rest.remove_prefix(kLogNamePrefix.size());
    // Hex digits contain no space, so the first one ends the encoded name.
    const std::size_t nameEnd = rest.find(' ');
    if (nameEnd == std::string_view::npos)
        return std::string(line);
    const std::string_view encodedName = rest.substr(0, nameEnd);
    rest.remove_prefix(nameEnd);

    constexpr std::string_view separator = " - ";
    if (!StartsWith(rest, separator))
        return std::string(line);
    rest.remove_prefix(separator.size());
    if (!StartsWith(rest, kLogMessagePrefix))
        return std::string(line);
    rest.remove_prefix(kLogMessagePrefix.size());

    std::string name;
    std::string message;
    // Both parts must decode, or neither is replaced.
    if (!DecodeLogText(encodedName, name) || !DecodeLogText(rest, message))
        return std::string(line);

    std::string decoded;
    decoded.reserve(nameStart + name.size() + separator.size() + message.size() + lineEnd.size());
    decoded.append(body.substr(0, nameStart));
    decoded.append(name);
    decoded.append(separator);
    decoded.append(message);
    decoded.append(lineEnd);
    return decoded;
}
