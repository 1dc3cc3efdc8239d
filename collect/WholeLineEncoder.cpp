// The whole-line record encoder, a block form for x86 processors (32- or 64-bit) with AVX2 and
// fast bit deposit; its plan is made on any processor (tasks on others are encoded run by run).
#include "collect/WholeLineEncoder.h"

#include <algorithm>
#include <cstring>

#include "collect/EncodeGroups.h"
#include "collect/ProcessorFeatures.h"
#include "collect/RecordRules.h"
#include "collect/UrlEncoder.h"

#if defined(HARVEX_X86_ENCODERS)
#include <immintrin.h>
#endif

namespace {

constexpr unsigned char kClassDigit = 0x01;
constexpr unsigned char kClassLetterToO = 0x02;  // A-O, a-o
constexpr unsigned char kClassLetterFromP = 0x04;  // P-Z, p-z
constexpr unsigned char kClassSeparator = 0x40;
constexpr unsigned char kClassQuote = 0x80;

// A '|' for each taken position past the last field.
char* EmptyColumnsPastTheEnd(char* out, const FieldSelection& plan, std::size_t fieldCount)
{
    // Usually every position names a field: nothing to search.
    if (plan.positions.empty() || plan.positions.back() < fieldCount)
        return out;
    const auto first = std::lower_bound(plan.positions.begin(), plan.positions.end(), fieldCount);
    const auto count = static_cast<std::size_t>(plan.positions.end() - first);
    std::memset(out, '|', count);
    return out + count;
}

}  // namespace

bool PlanFieldSelection(char separator, const std::vector<long>& positions, bool everyField, FieldSelection& plan)
{
    plan = FieldSelection{};
    plan.separator = separator;
    plan.highClasses[3] |= kClassDigit;
    plan.highClasses[4] |= kClassLetterToO;
    plan.highClasses[6] |= kClassLetterToO;
    plan.highClasses[5] |= kClassLetterFromP;
    plan.highClasses[7] |= kClassLetterFromP;
    for (unsigned low = 0; low < 16; ++low)
    {
        if (low <= 9)
            plan.lowClasses[low] |= kClassDigit;
        if (low >= 1)
            plan.lowClasses[low] |= kClassLetterToO;
        if (low <= 10)
            plan.lowClasses[low] |= kClassLetterFromP;
    }
    const auto byte = static_cast<unsigned char>(separator);
    plan.highClasses[byte >> 4] |= kClassSeparator;
    plan.lowClasses[byte & 0x0F] |= kClassSeparator;
    // A quote that separates fields is a separator only.
    if (separator != '"')
    {
        plan.highClasses['"' >> 4] |= kClassQuote;
        plan.lowClasses['"' & 0x0F] |= kClassQuote;
    }
    if (everyField)
        return true;

    long previous = -1;
    for (long position : positions)
    {
        if (position <= previous || position > kMaxWholeLinePosition)
            return false;
        previous = position;
    }
    if (positions.empty())
        return false;
    plan.positions.assign(positions.begin(), positions.end());
    const std::size_t last = plan.positions.back();
    plan.changes.assign((last + 1) / 64 + 3, 0);
    const auto taken = [&](std::size_t field) {
        return std::binary_search(plan.positions.begin(), plan.positions.end(), field);
    };
    plan.firstTaken = taken(0);
    for (std::size_t field = 1; field <= last + 1; ++field)
    {
        if (taken(field) != taken(field - 1))
            plan.changes[field / 64] |= std::uint64_t(1) << (field % 64);
    }
    return true;
}

#if defined(HARVEX_X86_ENCODERS)

namespace {

#define HARVEX_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

// The 64-bit bit operations of the encoder; a 32-bit processor has them for 32-bit words only,
// so there each is done on the two halves.

// The low `count` bits (all from 64 on), without a branch: the line's last block and the last
// field fall anywhere, so a branch here would often be mispredicted.
HARVEX_AVX2 inline std::uint64_t BitsBelow(std::size_t count)
{
    const auto clamped = static_cast<unsigned>(std::min<std::size_t>(count, 64));
#if defined(__x86_64__)
    return _bzhi_u64(~std::uint64_t(0), clamped);
#else
    // A bit count past the word's width keeps every bit.
    const std::uint32_t low = _bzhi_u32(~std::uint32_t(0), clamped);
    const std::uint32_t high = _bzhi_u32(~std::uint32_t(0), clamped > 32 ? clamped - 32 : 0);
    return low | (static_cast<std::uint64_t>(high) << 32);
#endif
}

// The low bits of `bits` deposited, in order, at the bits set in `mask`.
HARVEX_AVX2 inline std::uint64_t Deposit(std::uint64_t bits, std::uint64_t mask)
{
#if defined(__x86_64__)
    return _pdep_u64(bits, mask);
#else
    const auto lowMask = static_cast<std::uint32_t>(mask);
    const std::uint32_t low = _pdep_u32(static_cast<std::uint32_t>(bits), lowMask);
    // The low half of the mask takes as many bits as it has set; the high half the next ones.
    const auto rest = static_cast<std::uint32_t>(bits >> _mm_popcnt_u32(lowMask));
    const std::uint32_t high = _pdep_u32(rest, static_cast<std::uint32_t>(mask >> 32));
    return low | (static_cast<std::uint64_t>(high) << 32);
#endif
}

HARVEX_AVX2 inline std::size_t CountSetBits(std::uint64_t bits)
{
#if defined(__x86_64__)
    return static_cast<std::size_t>(_mm_popcnt_u64(bits));
#else
    return static_cast<std::size_t>(_mm_popcnt_u32(static_cast<std::uint32_t>(bits)) +
                                    _mm_popcnt_u32(static_cast<std::uint32_t>(bits >> 32)));
#endif
}

// The bits of the 64 bytes from `at` on that lie in [begin, end).
HARVEX_AVX2 inline std::uint64_t RangeBits(std::size_t at, std::size_t begin, std::size_t end)
{
    const std::size_t low = begin > at ? begin - at : 0;
    const std::size_t high = end > at ? end - at : 0;
    return BitsBelow(high) & ~BitsBelow(low);
}

// Bit i becomes the XOR of bits 0..i.
inline std::uint64_t PrefixXor(std::uint64_t bits)
{
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    return bits ^ (bits << 32);
}

// 32 bytes of the line, classified, with what each of them may become.
struct Half
{
    __m256i bytes;
    __m256i first;  // the byte itself, '%' where it is no letter or digit, '|' for a separator
    __m256i high;   // the hex digits of each byte
    __m256i low;
    std::uint32_t special;    // no letter or digit
    std::uint32_t quote;      // a double quote
    std::uint32_t separator;  // the separator
};

class CWholeLineBlocks
{
public:
    HARVEX_AVX2 explicit CWholeLineBlocks(const FieldSelection& plan)
        : m_highClasses(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.highClasses)))),
          m_lowClasses(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.lowClasses)))),
          m_hex(_mm256_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
                                 '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'))
    {
    }

    HARVEX_AVX2 char* Encode(char* out, std::string_view line, std::size_t readable, const FieldSelection& plan,
                             std::size_t& fieldCount) const
    {
        const std::size_t size = line.size();
        const std::size_t lastStart = LastFieldStart(line.rfind(plan.separator));
        const bool hasLast = lastStart < size;
        // Quotes between the last field's first and last byte are encoded, all others dropped.
        const std::size_t interiorBegin = hasLast ? lastStart + 1 : 0;
        const std::size_t interiorEnd = hasLast && size >= lastStart + 2 ? size - 1 : 0;
        bool taken = plan.firstTaken;
        if (taken)
            *out++ = '|';
        std::size_t separators = 0;
        for (std::size_t at = 0; at < size; at += 64)
        {
            const std::size_t left = size - at;
            const char* in = line.data() + at;
            alignas(32) char spare[64];
            if (left < 64 && readable < 64 - left)
            {
                std::memset(spare, 0, sizeof spare);
                std::memcpy(spare, in, left);
                in = spare;
            }
            const Half lower = Classify(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
            const Half upper = Classify(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)));
            const std::uint64_t inside = BitsBelow(left);
            const std::uint64_t separator = Join(lower.separator, upper.separator) & inside;
            // A byte is taken when the field it belongs to is (a separator belongs to the field
            // it begins): the state flips at each separator where the selection changes.
            const std::uint64_t flips = Deposit(plan.ChangesFrom(separators + 1), separator);
            std::uint64_t takenBytes = PrefixXor(flips) ^ (taken ? ~std::uint64_t(0) : 0);
            taken = (takenBytes >> 63) != 0;
            separators += CountSetBits(separator);
            // A separator that ends the line begins no field.
            if (!hasLast && left <= 64)
                takenBytes &= ~(std::uint64_t(1) << (left - 1));
            const std::uint64_t quoteDropped = Join(lower.quote, upper.quote) & ~RangeBits(at, interiorBegin, interiorEnd);
            const std::uint64_t leaveOut = ~(takenBytes & inside) | quoteDropped;
            const std::uint64_t encode = Join(lower.special, upper.special) & ~separator & ~leaveOut;
            const std::uint64_t marked = separator & ~leaveOut;
            out = WriteHalf(out, lower, static_cast<std::uint32_t>(encode), static_cast<std::uint32_t>(leaveOut),
                            static_cast<std::uint32_t>(marked));
            out = WriteHalf(out, upper, static_cast<std::uint32_t>(encode >> 32),
                            static_cast<std::uint32_t>(leaveOut >> 32), static_cast<std::uint32_t>(marked >> 32));
        }
        fieldCount = separators + (hasLast ? 1 : 0);
        return EmptyColumnsPastTheEnd(out, plan, fieldCount);
    }

private:
    static std::uint64_t Join(std::uint32_t low, std::uint32_t high)
    {
        return low | (static_cast<std::uint64_t>(high) << 32);
    }

    HARVEX_AVX2 __attribute__((always_inline)) Half Classify(__m256i bytes) const
    {
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        const __m256i highIndex = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
        const __m256i lowIndex = _mm256_and_si256(bytes, nibble);
        const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(m_highClasses, highIndex),
                                                 _mm256_shuffle_epi8(m_lowClasses, lowIndex));
        const __m256i special = _mm256_cmpeq_epi8(
            _mm256_and_si256(classes, _mm256_set1_epi8(kClassDigit | kClassLetterToO | kClassLetterFromP)),
            _mm256_setzero_si256());
        const __m256i separator = _mm256_add_epi8(classes, classes);  // the separator bit on top
        Half half;
        half.bytes = bytes;
        half.first = _mm256_blendv_epi8(_mm256_blendv_epi8(bytes, _mm256_set1_epi8('%'), special),
                                        _mm256_set1_epi8('|'), separator);
        half.high = _mm256_shuffle_epi8(m_hex, highIndex);
        half.low = _mm256_shuffle_epi8(m_hex, lowIndex);
        half.special = static_cast<std::uint32_t>(_mm256_movemask_epi8(special));
        half.quote = static_cast<std::uint32_t>(_mm256_movemask_epi8(classes));
        half.separator = static_cast<std::uint32_t>(_mm256_movemask_epi8(separator));
        return half;
    }

    // Writes the 32 bytes of `half`: copied as they are when all are kept letters and digits,
    // else as eight groups of four through a shuffle chosen by the group's classes.
    HARVEX_AVX2 __attribute__((always_inline)) static char* WriteHalf(char* out, const Half& half,
                                                                       std::uint32_t encode, std::uint32_t leaveOut,
                                                                       std::uint32_t marked)
    {
        if ((encode | leaveOut | marked) == 0)
        {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), half.bytes);
            return out + 32;
        }
        if (leaveOut == ~std::uint32_t(0))
            return out;
        // The row of each group's class in the table, as a byte offset: its encode bits, then
        // its leave-out bits, shifted by four (rows are sixteen bytes).
        std::uint16_t rows[8];
        const std::uint64_t first = Deposit(encode & 0xFFFF, 0x00F000F000F000F0ull) |
                                    Deposit(leaveOut & 0xFFFF, 0x0F000F000F000F00ull);
        const std::uint64_t second = Deposit(encode >> 16, 0x00F000F000F000F0ull) |
                                     Deposit(leaveOut >> 16, 0x0F000F000F000F00ull);
        std::memcpy(rows, &first, 8);
        std::memcpy(rows + 4, &second, 8);
        // The characters of group k of each 16-byte lane, lane by lane.
        const __m256i firstHighLow = _mm256_unpacklo_epi32(half.first, half.high);   // f0-3 h0-3 f4-7 h4-7
        const __m256i firstHighHigh = _mm256_unpackhi_epi32(half.first, half.high);  // f8-11 h8-11 f12-15 h12-15
        const __m256i group0 = _mm256_unpacklo_epi64(firstHighLow, half.low);
        const __m256i group1 = _mm256_unpackhi_epi64(firstHighLow, _mm256_slli_si256(half.low, 4));
        const __m256i group2 = _mm256_unpacklo_epi64(firstHighHigh, _mm256_srli_si256(half.low, 8));
        const __m256i group3 = _mm256_unpackhi_epi64(firstHighHigh, _mm256_srli_si256(half.low, 4));
        const __m256i written0 = ShuffleGroups(group0, rows[0], rows[4]);
        const __m256i written1 = ShuffleGroups(group1, rows[1], rows[5]);
        const __m256i written2 = ShuffleGroups(group2, rows[2], rows[6]);
        const __m256i written3 = ShuffleGroups(group3, rows[3], rows[7]);
        // In order: each store may run past its group into the place of the next.
        out = StoreGroup(out, _mm256_castsi256_si128(written0), rows[0]);
        out = StoreGroup(out, _mm256_castsi256_si128(written1), rows[1]);
        out = StoreGroup(out, _mm256_castsi256_si128(written2), rows[2]);
        out = StoreGroup(out, _mm256_castsi256_si128(written3), rows[3]);
        out = StoreGroup(out, _mm256_extracti128_si256(written0, 1), rows[4]);
        out = StoreGroup(out, _mm256_extracti128_si256(written1, 1), rows[5]);
        out = StoreGroup(out, _mm256_extracti128_si256(written2, 1), rows[6]);
        return StoreGroup(out, _mm256_extracti128_si256(written3, 1), rows[7]);
    }

    static const unsigned char* Row(unsigned offset)
    {
        return &kEncodeGroups.control[0][0] + offset;
    }

    // A group of each lane through the shuffles of their rows.
    HARVEX_AVX2 __attribute__((always_inline)) static __m256i ShuffleGroups(__m256i groups, unsigned lowRow,
                                                                             unsigned highRow)
    {
        const __m256i control = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(Row(lowRow)))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(Row(highRow))), 1);
        return _mm256_shuffle_epi8(groups, control);
    }

    HARVEX_AVX2 __attribute__((always_inline)) static char* StoreGroup(char* out, __m128i bytes, unsigned row)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
        return out + Row(row)[kEncodeGroupLength];
    }

    __m256i m_highClasses;
    __m256i m_lowClasses;
    __m256i m_hex;
};

}  // namespace

HARVEX_AVX2 char* EncodeWholeLine(char* out, std::string_view line, std::size_t readable, const FieldSelection& plan,
                                  std::size_t& fieldCount)
{
    return CWholeLineBlocks(plan).Encode(out, line, readable, plan, fieldCount);
}

#endif
