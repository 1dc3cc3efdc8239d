/*
 * Converts in both directions with one pass over the input. Towards UTF-16, DecodeUtf8 decides: a
 * length of 0 sends a single byte down the escape path. On the way back, surrogate pairs, escapes
 * and other surrogates are told apart in that order, which the byte-for-byte round trip depends
 * on.
 */
#include "platform/RegistryText.h"

namespace {

// Bytes below 0x80 always decode, so escapes fill only U+DC80 to U+DCFF; byte 0xE9 becomes U+DCE9.
constexpr char16_t kEscapeBase = 0xDC00;

void AppendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80)
    {
        out += static_cast<char>(code);
    }
    else if (code < 0x800)
    {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at `at` and its code point; 0 when there is none.
std::size_t DecodeUtf8(const std::string& text, std::size_t at, char32_t& code)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // The smallest code point that needs this length: E0 80 AF decodes to 0x2F, below 0x800, and
    // is refused.
    char32_t minimum = 0;
    if (lead < 0x80)
    {
        code = lead;
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong forms, so they are no lead bytes.
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        code = lead & 0x1F;
        minimum = 0x80;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        code = lead & 0x0F;
        minimum = 0x800;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        code = lead & 0x07;
        minimum = 0x10000;
    }
    else
    {
        return 0;
    }
    // `at` must lie inside the text, or this subtraction would wrap.
    if (text.size() - at < length)
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    // Overlong forms, encoded surrogates and code points past U+10FFFF are no UTF-8.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        return 0;
    return length;
}

}  // namespace

std::u16string RegistryTextToUtf16(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size())
    {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(text, at, code);
        if (length == 0)
        {
            out += static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(text[at]));
            // Only one byte is skipped, so the next is tried as a lead itself: E2 82 41 becomes
            // U+DCE2, U+DC82, "A".
            ++at;
            continue;
        }
        if (code >= 0x10000)
        {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        }
        else
        {
            out += static_cast<char16_t>(code);
        }
        at += length;
    }
    return out;
}

std::string RegistryTextFromUtf16(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        const char16_t unit = text[at];
        // Pairs come first because their second unit may lie in the escape range. DecodeUtf8
        // refuses encoded surrogates, so text made by RegistryTextToUtf16 has no lone high
        // surrogate that could swallow an escape.
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
            text[at + 1] <= 0xDFFF)
        {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[at + 1] - 0xDC00));
            ++at;
        }
        else if (unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF)
        {
            out += static_cast<char>(unit - kEscapeBase);
        }
        else if (unit >= 0xD800 && unit <= 0xDFFF)
        {
            AppendUtf8(out, 0xFFFD);
        }
        else
        {
            AppendUtf8(out, unit);
        }
    }
    return out;
}
