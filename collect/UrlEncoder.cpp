// The percent-encoders of record fields: a portable one, and a block one for x86 processors
// (32- or 64-bit) with SSSE3, chosen once when the library loads.
#include "collect/UrlEncoder.h"

#include "collect/BitScan.h"
#include "collect/EncodeGroups.h"
#include "collect/ProcessorFeatures.h"

#include <cstdint>
#include <cstring>

#if defined(HARVEX_X86_ENCODERS)
#include <immintrin.h>
#endif

namespace {

using EncodeTable = UrlEncodeTable;

constexpr bool IsUnreserved(unsigned value)
{
    return (value >= '0' && value <= '9') || (value >= 'A' && value <= 'Z') || (value >= 'a' && value <= 'z');
}

constexpr EncodeTable MakeEncodeTable(bool dropQuotes)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    EncodeTable table{};  // entry 256 stays empty
    for (unsigned value = 0; value < 256; ++value)
    {
        char* entry = table.entry[value];
        if (IsUnreserved(value))
        {
            entry[0] = static_cast<char>(value);
            entry[3] = 1;
        }
        else
        {
            entry[0] = '%';
            entry[1] = kHex[value >> 4];
            entry[2] = kHex[value & 0x0F];
            entry[3] = (dropQuotes && value == '"') ? 0 : 3;
        }
    }
    return table;
}

constexpr EncodeTable kEncode = MakeEncodeTable(false);
constexpr EncodeTable kEncodeDropQuotes = MakeEncodeTable(true);

// The high bit of each of the eight bytes of `word` that is an ASCII letter or digit; no other
// bit. Eight bytes are looked at in a few operations, without a branch per byte.
inline std::uint64_t UnreservedBytes(std::uint64_t word)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kLow7 = kOnes * 0x7F;
    constexpr std::uint64_t kHigh = kOnes * 0x80;
    // Bytes without their high bit stay below 0x80 after each addition, so no carry crosses
    // into the next byte.
    const std::uint64_t ascii = word & kLow7;
    const std::uint64_t folded = ascii | (kOnes * 0x20);  // letters in small case
    const std::uint64_t digit = (ascii + kOnes * (0x80 - '0')) & ~(ascii + kOnes * (0x7F - '9'));
    const std::uint64_t letter = (folded + kOnes * (0x80 - 'a')) & ~(folded + kOnes * (0x7F - 'z'));
    return (digit | letter) & ~word & kHigh;
}

}  // namespace

const UrlEncodeTable& StandardEncodeTable(bool dropQuotes)
{
    return dropQuotes ? kEncodeDropQuotes : kEncode;
}

UrlEncodeTable MakeRunEncodeTable(char separator, char replacement)
{
    UrlEncodeTable table = kEncodeDropQuotes;
    char* entry = table.entry[static_cast<unsigned char>(separator)];
    entry[0] = replacement;
    entry[3] = 1;
    return table;
}

char* EncodeUrlPortable(char* out, std::string_view text, bool dropQuotes, std::size_t)
{
    const EncodeTable& table = dropQuotes ? kEncodeDropQuotes : kEncode;
    // One load per entry: its count is the entry's fourth byte, wherever the machine puts it.
    const unsigned countShift = IsLittleEndian() ? 24 : 0;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = in + text.size();
    const auto encodeOne = [&](unsigned char byte) {
        std::uint32_t entry;
        std::memcpy(&entry, table.entry[byte], 4);
        std::memcpy(out, &entry, 4);
        out += (entry >> countShift) & 0xFF;
    };
    // Eight bytes at a time: the block is copied as it is, then each byte to encode is written
    // over its place and the rest of the block copied again behind it. Letters and digits, most
    // of a line, so cost nothing each. The byte order of the shifts is that of a little-endian
    // machine.
    while (IsLittleEndian() && end - in >= 8)
    {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        std::uint64_t special = ~UnreservedBytes(word) & 0x8080808080808080ull;
        std::memcpy(out, &word, 8);
        std::size_t consumed = 0;
        while (special != 0)
        {
            const std::size_t at = LowestBit(special) / 8;
            out += at - consumed;
            encodeOne(in[at]);
            consumed = at + 1;
            const std::uint64_t rest = consumed < 8 ? word >> (8 * consumed) : 0;
            std::memcpy(out, &rest, 8);
            special &= special - 1;
        }
        out += 8 - consumed;
        in += 8;
    }
    for (; in != end; ++in)
        encodeOne(*in);
    return out;
}


namespace {

char* EncodeColumnsPortable(char* out, const FieldView* const* columns, std::size_t count, char separator,
                            const char*)
{
    for (std::size_t column = 0; column < count; ++column)
    {
        *out++ = separator;
        out = EncodeUrlPortable(out, columns[column]->text, columns[column]->dropQuotes);
    }
    return out;
}

char* EncodeStretchPortable(char* out, std::string_view text, std::size_t readable, bool, int,
                            const UrlEncodeTable& table)
{
    if (readable >= text.size() + 3)
        return EncodeWithTable<true>(out, text.data(), text.size(), table);
    return EncodeWithTable(out, text.data(), text.size(), table);
}

}  // namespace

#if defined(HARVEX_X86_ENCODERS)

namespace {

#define HARVEX_SSSE3 __attribute__((target("ssse3")))

HARVEX_SSSE3 inline char* WriteGroup(char* out, __m128i group, unsigned index)
{
    const __m128i control = _mm_load_si128(reinterpret_cast<const __m128i*>(kEncodeGroups.control[index]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(group, control));
    return out + kEncodeGroups.control[index][kEncodeGroupLength];
}

// Each block of sixteen bytes is classified at once (letter or digit, quote to leave out, byte
// to encode, byte past the end); a block of letters and digits only is stored as it is, any
// other is written as four groups of four through a shuffle chosen by the group's classes.
// Short fields, the usual case, thus cost one block and no branch on their bytes.
class CBlockEncoder
{
public:
    HARVEX_SSSE3 CBlockEncoder()
        : m_hex(_mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F')),
          m_lanes(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15))
    {
    }

    // `separator` (a byte value, or -1 for none) becomes '|' instead of being encoded.
    HARVEX_SSSE3 __attribute__((always_inline)) char* Encode(char* out, const char* in, std::size_t left,
                                                              bool dropQuotes, std::size_t readable,
                                                              int separator = -1) const
    {
        const __m128i quoteOn = _mm_set1_epi8(dropQuotes ? -1 : 0);
        const __m128i separatorOn = _mm_set1_epi8(separator >= 0 ? -1 : 0);
        const __m128i separatorByte = _mm_set1_epi8(static_cast<char>(separator));
        // A letter or digit separator is no plain byte, so blocks of them alone need the full test.
        const bool plainRuns = separator < 0 || !IsUnreserved(static_cast<unsigned>(separator));
        while (left > 0)
        {
            // Long stretches of letters and digits go sixteen bytes at a time through a shorter test.
            while (plainRuns && left >= 16 && readable >= 16)
            {
                const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
                if (_mm_movemask_epi8(Plain(bytes)) != 0xFFFF)
                    break;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
                out += 16;
                in += 16;
                left -= 16;
                readable -= 16;
            }
            if (left == 0)
                break;
            const std::size_t count = left < 16 ? left : 16;
            out = EncodeBlock(out, Load(in, count, readable), count, quoteOn, separatorOn, separatorByte);
            in += count;
            left -= count;
            readable = readable > count ? readable - count : 0;
        }
        return out;
    }

private:
    // 0xFF in each byte that is an ASCII letter or digit. Unsigned "at most" through min: SSE
    // has signed byte compares only.
    HARVEX_SSSE3 __attribute__((always_inline)) static __m128i Plain(__m128i bytes)
    {
        const __m128i digitOffset = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digitOffset, _mm_set1_epi8(9)), digitOffset);
        const __m128i letterOffset = _mm_sub_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
        const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(letterOffset, _mm_set1_epi8(25)), letterOffset);
        return _mm_or_si128(digit, letter);
    }

    HARVEX_SSSE3 __attribute__((always_inline)) static __m128i Load(const char* in, std::size_t count,
                                                                    std::size_t readable)
    {
        if (readable >= 16)
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        alignas(16) char spare[16] = {};
        std::memcpy(spare, in, count);
        return _mm_load_si128(reinterpret_cast<const __m128i*>(spare));
    }

    HARVEX_SSSE3 __attribute__((always_inline)) char* EncodeBlock(char* out, __m128i bytes, std::size_t count,
                                                                   __m128i quoteOn, __m128i separatorOn,
                                                                   __m128i separatorByte) const
    {
        const __m128i ones = _mm_set1_epi8(-1);
        const __m128i low4 = _mm_set1_epi8(0x0F);
        const __m128i inside = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(count)), m_lanes);
        const __m128i separator =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(bytes, separatorByte), separatorOn), inside);
        const __m128i plain = _mm_or_si128(Plain(bytes), separator);
        const __m128i quote = _mm_andnot_si128(separator, _mm_and_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), quoteOn));
        const __m128i leaveOut = _mm_or_si128(quote, _mm_andnot_si128(inside, ones));
        const __m128i encode = _mm_andnot_si128(_mm_or_si128(plain, leaveOut), ones);
        const unsigned encodeBits = static_cast<unsigned>(_mm_movemask_epi8(encode));
        const unsigned leaveOutBits = static_cast<unsigned>(_mm_movemask_epi8(leaveOut));
        const unsigned separatorBits = static_cast<unsigned>(_mm_movemask_epi8(separator));
        if ((encodeBits | leaveOutBits | separatorBits) == 0)
        {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
            return out + 16;
        }
        const __m128i high = _mm_shuffle_epi8(m_hex, _mm_and_si128(_mm_srli_epi16(bytes, 4), low4));
        const __m128i low = _mm_shuffle_epi8(m_hex, _mm_and_si128(bytes, low4));
        const __m128i kept = _mm_andnot_si128(_mm_or_si128(encode, separator), bytes);
        const __m128i first = _mm_or_si128(
            kept, _mm_or_si128(_mm_and_si128(encode, _mm_set1_epi8('%')), _mm_and_si128(separator, _mm_set1_epi8('|'))));
        const __m128i firstHighLow = _mm_unpacklo_epi32(first, high);   // f0-3 h0-3 f4-7 h4-7
        const __m128i firstHighHigh = _mm_unpackhi_epi32(first, high);  // f8-11 h8-11 f12-15 h12-15
        const auto classes = [encodeBits, leaveOutBits](unsigned group) {
            return ((encodeBits >> (4 * group)) & 0x0F) | (((leaveOutBits >> (4 * group)) & 0x0F) << 4);
        };
        out = WriteGroup(out, _mm_unpacklo_epi64(firstHighLow, low), classes(0));
        out = WriteGroup(out, _mm_unpackhi_epi64(firstHighLow, _mm_slli_si128(low, 4)), classes(1));
        out = WriteGroup(out, _mm_unpacklo_epi64(firstHighHigh, _mm_srli_si128(low, 8)), classes(2));
        return WriteGroup(out, _mm_unpackhi_epi64(firstHighHigh, _mm_srli_si128(low, 4)), classes(3));
    }

    __m128i m_hex;
    __m128i m_lanes;
};

HARVEX_SSSE3 char* EncodeColumnsBlocks(char* out, const FieldView* const* columns, std::size_t count,
                                       char separator, const char* readableEnd)
{
    const CBlockEncoder encoder;
    for (std::size_t column = 0; column < count; ++column)
    {
        *out++ = separator;
        const FieldView& field = *columns[column];
        const char* in = field.text.data();
        const std::size_t readable =
            readableEnd == nullptr ? field.text.size() : static_cast<std::size_t>(readableEnd - in);
        out = encoder.Encode(out, in, field.text.size(), field.dropQuotes, readable);
    }
    return out;
}

HARVEX_SSSE3 char* EncodeStretchBlocks(char* out, std::string_view text, std::size_t readable, bool dropQuotes,
                                       int separator, const UrlEncodeTable&)
{
    return CBlockEncoder().Encode(out, text.data(), text.size(), dropQuotes, readable, separator);
}

}  // namespace

HARVEX_SSSE3 char* EncodeUrlBlocks(char* out, std::string_view text, bool dropQuotes, std::size_t readable)
{
    return CBlockEncoder().Encode(out, text.data(), text.size(), dropQuotes, readable);
}

#else

char* EncodeUrlBlocks(char* out, std::string_view text, bool dropQuotes, std::size_t)
{
    return EncodeUrlPortable(out, text, dropQuotes);
}

namespace {

constexpr auto EncodeColumnsBlocks = EncodeColumnsPortable;
constexpr auto EncodeStretchBlocks = EncodeStretchPortable;

}  // namespace

#endif

bool BlockEncoderAvailable()
{
    return DetectedProcessorFeatures().blockEncoder;
}

namespace {

// Chosen once at load; read without a guard on every call.
const bool g_bBlocks = BlockEncoderAvailable();
const auto g_encode = g_bBlocks ? EncodeUrlBlocks : EncodeUrlPortable;
const auto g_encodeColumns = g_bBlocks ? EncodeColumnsBlocks : EncodeColumnsPortable;
const auto g_encodeStretch = g_bBlocks ? EncodeStretchBlocks : EncodeStretchPortable;

}  // namespace

char* EncodeUrlInto(char* out, std::string_view text, bool dropQuotes, std::size_t readable)
{
    return g_encode(out, text, dropQuotes, readable);
}

char* EncodeUrlColumns(char* out, const FieldView* const* columns, std::size_t count, char separator,
                       const char* readableEnd)
{
    return g_encodeColumns(out, columns, count, separator, readableEnd);
}

char* EncodeUrlStretch(char* out, std::string_view text, std::size_t readable, bool dropQuotes, int separator,
                       const UrlEncodeTable& table)
{
    return g_encodeStretch(out, text, readable, dropQuotes, separator, table);
}

std::string UrlEncode(const std::string& text)
{
    std::string encoded;
    AppendUrlEncoded(encoded, text, false);
    return encoded;
}

void AppendUrlEncoded(std::string& out, std::string_view text, bool dropQuotes)
{
    const std::size_t start = out.size();
    out.resize(start + 3 * text.size() + kUrlEncodeSlack);
    char* end = EncodeUrlInto(out.data() + start, text, dropQuotes, text.size());
    out.resize(static_cast<std::size_t>(end - out.data()));
}
