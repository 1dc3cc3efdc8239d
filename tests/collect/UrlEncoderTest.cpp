// The encoders against the tests' reference, on random texts of every byte value and of
// every length around the block sizes, each in a buffer of exactly its size (a read past it is
// caught by the address checker) or followed by noise it may read.
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "collect/UrlEncoder.h"
#include "support/RecordReference.h"
#include "support/TestSupport.h"

namespace {

enum class Encoder
{
    Portable,
    Blocks,
    Dispatched,
    Stretch,
    Table,
};

const char* Name(Encoder encoder)
{
    switch (encoder)
    {
    case Encoder::Portable: return "portable";
    case Encoder::Blocks: return "blocks";
    case Encoder::Dispatched: return "dispatched";
    case Encoder::Table: return "table";
    default: return "stretch";
    }
}

std::string Encode(Encoder encoder, const std::string& text, std::size_t readable, bool dropQuotes, int separator,
                   std::mt19937& random)
{
    const std::unique_ptr<char[]> input = testsupport::CopyWithNoiseAfter(text, readable, random);
    const std::string_view view(input.get(), text.size());
    std::string out(3 * text.size() + kUrlEncodeSlack, '\0');
    const std::size_t all = text.size() + readable;
    char* end = nullptr;
    switch (encoder)
    {
    case Encoder::Portable: end = EncodeUrlPortable(out.data(), view, dropQuotes); break;
    case Encoder::Blocks: end = EncodeUrlBlocks(out.data(), view, dropQuotes, all); break;
    case Encoder::Dispatched: end = EncodeUrlInto(out.data(), view, dropQuotes, all); break;
    case Encoder::Stretch:
    case Encoder::Table:
    {
        const UrlEncodeTable table = separator >= 0 ? MakeRunEncodeTable(static_cast<char>(separator), '|')
                                                    : StandardEncodeTable(dropQuotes);
        if (encoder == Encoder::Stretch)
            end = EncodeUrlStretch(out.data(), view, all, dropQuotes, separator, table);
        else if (readable >= 3)
            end = EncodeWithTable<true>(out.data(), view.data(), view.size(), table);
        else
            end = EncodeWithTable(out.data(), view.data(), view.size(), table);
        break;
    }
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

TEST(UrlEncoder, EveryEncoderMatchesTheReference)
{
    std::mt19937 random(7);
    std::vector<Encoder> encoders = {Encoder::Portable, Encoder::Dispatched, Encoder::Stretch, Encoder::Table};
    if (BlockEncoderAvailable())
        encoders.push_back(Encoder::Blocks);
    // Texts of every byte value, of texts mostly letters and digits with a few others in them
    // (the stored-as-is blocks next to encoded ones), and of separators and quotes.
    const std::string mostlyPlain = "abcXYZ0189";
    const std::string punctuation = ",\"|%. -";
    for (int round = 0; round < 3000; ++round)
    {
        const std::size_t length = static_cast<std::size_t>(round % 70);
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
        {
            switch (round % 3)
            {
            case 0: text += static_cast<char>(random()); break;
            case 1: text += random() % 8 == 0 ? punctuation[random() % punctuation.size()]
                                              : mostlyPlain[random() % mostlyPlain.size()]; break;
            default: text += punctuation[random() % punctuation.size()]; break;
            }
        }
        const bool dropQuotes = round % 2 == 0;
        for (Encoder encoder : encoders)
        {
            // The stretch and table encoders drop quotes together with a separator, or encode plainly.
            const bool stretch = encoder == Encoder::Stretch || encoder == Encoder::Table;
            const int separator = stretch && dropQuotes ? (round % 5 == 0 ? '"' : ',') : -1;
            const std::string expected = testsupport::ReferenceEncode(text, dropQuotes, separator);
            for (std::size_t readable : {std::size_t(0), std::size_t(3), std::size_t(64)})
            {
                ASSERT_EQ(Encode(encoder, text, readable, dropQuotes, separator, random), expected)
                    << Name(encoder) << ", round " << round << ", readable " << readable << ", dropQuotes "
                    << dropQuotes << ", separator " << separator;
            }
        }
    }
}

}  // namespace
