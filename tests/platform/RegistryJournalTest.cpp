// The pieces the Windows registry store is made of that know no system: the journal that makes a
// save of several values whole, and the mapping of narrow text onto the registry's UTF-16.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/RegistryJournal.h"
#include "platform/RegistryText.h"
#include "support/RegistryValues.h"

using testsupport::Number;
using testsupport::Text;

namespace {

// Flattens values into one string, so that whole lists compare at once and a failure prints
// readably. Strings are quoted to keep the types apart: the text 7 gives pos='7'; and the number
// gives pos=7;.
std::string Describe(const std::vector<RegistryKey::Value>& values)
{
    std::string out;
    for (const RegistryKey::Value& value : values)
        out += value.name + "=" +
               (value.type == RegistryKey::ValueType::String ? "'" + value.text + "'" : std::to_string(value.number)) + ";";
    return out;
}

TEST(RegistryJournalTest, ComesBackAsWrittenAndRefusesAnyDamage)
{
    RegistryJournal journal;
    // The explicit length of 4 keeps the bytes after the NUL, and \xE9 is not valid UTF-8 here, so
    // the journal has to carry raw bytes. The negative number and the value with empty name and
    // text are further edge cases.
    journal.written = {Text("filename", std::string("a\0b\xE9", 4)), Number("pos", -1), Number("poshigh", 0),
                       Text("", "")};
    // 300 characters do not fit a length stored in one byte.
    journal.removed = {"fileid", std::string(300, 'x')};
    const std::string bytes = EncodeRegistryJournal(journal);

    RegistryJournal decoded;
    ASSERT_TRUE(DecodeRegistryJournal(bytes, decoded));
    EXPECT_EQ(Describe(decoded.written), Describe(journal.written));
    EXPECT_EQ(decoded.removed, journal.removed);

    // Every cut, and every changed byte, is no journal; what was decoded before stays.
    for (std::size_t length = 0; length < bytes.size(); ++length)
    {
        // Starts out filled, so the comparison after the refused decode shows that the written
        // values were left alone.
        RegistryJournal cut = journal;
        EXPECT_FALSE(DecodeRegistryJournal(bytes.substr(0, length), cut)) << "cut at " << length;
        EXPECT_EQ(Describe(cut.written), Describe(journal.written));
    }
    for (std::size_t at = 0; at < bytes.size(); ++at)
    {
        std::string changed = bytes;
        // Flips a single bit, so the byte is sure to differ. Inside a name this turns "f" into
        // "F", which is still a plausible name of the same length, so checking lengths alone could
        // not refuse it.
        changed[at] = static_cast<char>(changed[at] ^ 0x20);
        RegistryJournal ignored;
        EXPECT_FALSE(DecodeRegistryJournal(changed, ignored)) << "byte " << at;
    }
    RegistryJournal ignored;
    EXPECT_FALSE(DecodeRegistryJournal(bytes + "x", ignored));
}

// A reader that finds a journal sees the store as the save leaves it, whatever part of the save
// had been made.
TEST(RegistryJournalTest, AppliesAsTheSaveWould)
{
    RegistryJournal journal;
    // Names match whatever their case, so "POS" updates "pos". Of the two "wpos" entries the later
    // one wins, and "gone", both written and removed, ends up removed. Removing "never", which no
    // row holds, must do no harm.
    journal.written = {Number("POS", 20), Text("filename", "b.log"), Number("wpos", 5), Number("wpos", 6),
                       Number("gone", 1)};
    journal.removed = {"FileID", "GONE", "never"};

    // Each row is the store at another stage of the same save. All must end in the same state, so
    // applying the journal over work already done changes nothing more.
    const struct
    {
        const char* name;
        std::vector<RegistryKey::Value> before;
    } rows[] = {
        {"nothing made yet",
         {Text("fileid", "7"), Text("filename", "a.log"), Number("modified", 3), Number("pos", 10)}},
        {"half made", {Text("fileid", "7"), Text("filename", "b.log"), Number("modified", 3), Number("pos", 20)}},
        {"all made but the removals",
         {Text("fileid", "7"), Text("filename", "b.log"), Number("gone", 1), Number("modified", 3), Number("pos", 20),
          Number("wpos", 6)}},
        {"all made", {Text("filename", "b.log"), Number("modified", 3), Number("pos", 20), Number("wpos", 6)}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::vector<RegistryKey::Value> values = row.before;
        ApplyRegistryJournal(journal, values);
        EXPECT_EQ(Describe(values), "filename='b.log';modified=3;pos=20;wpos=6;");
    }

    // The number counts only for written values; the zeros beside removed and kept ones are
    // fillers that are not compared.
    const struct
    {
        const char* name;
        RegistryJournalEffect effect;
        int number;
    } lookups[] = {
        {"Pos", RegistryJournalEffect::Written, 20},  {"wpos", RegistryJournalEffect::Written, 6},
        {"fileid", RegistryJournalEffect::Removed, 0}, {"gone", RegistryJournalEffect::Removed, 0},
        {"modified", RegistryJournalEffect::Kept, 0},
    };
    for (const auto& lookup : lookups)
    {
        SCOPED_TRACE(lookup.name);
        const RegistryKey::Value* value = nullptr;
        ASSERT_EQ(JournalEffectOn(journal, lookup.name, value), lookup.effect);
        if (lookup.effect == RegistryJournalEffect::Written)
        {
            EXPECT_EQ(value->number, lookup.number);
        }
    }
}

TEST(RegistryTextTest, EveryNarrowStringComesBackByteForByte)
{
    // Valid UTF-8 is stored as ordinary UTF-16. Each byte that is not part of a valid sequence
    // becomes a lone surrogate, 0xDC00 plus the byte, so 0xE9 is stored as 0xDCE9 and can be
    // turned back exactly. Overlong forms, encoded surrogates and values past U+10FFFF count as
    // invalid, byte by byte. The split literals end a hex escape before an "a" that it would
    // otherwise take in.
    const struct
    {
        const char* name;
        std::string narrow;
        std::u16string stored;  // empty: only the round trip is checked
    } rows[] = {
        {"ASCII", "current.log", u"current.log"},
        {"empty", "", u""},
        {"NUL inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"two-byte UTF-8", "caf\xC3\xA9", u"caf\u00E9"},
        {"three-byte UTF-8", "\xE2\x82\xAC", u"\u20AC"},
        {"four-byte UTF-8", "\xF0\x9F\x93\x9C", u"\U0001F4DC"},
        {"code page 1252", "caf\xE9", u"caf\xDCE9"},
        {"cut sequence at the end", "a\xE2\x82", u"a\xDCE2\xDC82"},
        {"cut sequence before ASCII", "\xC3" "a", u"\xDCC3" "a"},
        {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
        {"lone continuation bytes", "\x80\xBF", u"\xDC80\xDCBF"},
        {"every byte", "", u""},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::string narrow = row.narrow;
        // This row's input is built here. Its expected text stays empty while the input does not,
        // so only the round trip is checked.
        if (std::string(row.name) == "every byte")
            for (int byte = 0; byte < 256; ++byte)
                narrow += static_cast<char>(byte);
        const std::u16string stored = RegistryTextToUtf16(narrow);
        if (!row.stored.empty() || narrow.empty())
        {
            EXPECT_EQ(stored, row.stored);
        }
        EXPECT_EQ(RegistryTextFromUtf16(stored), narrow);
    }

    // Surrogates another tool left alone, which stand for no byte, read as U+FFFD.
    EXPECT_EQ(RegistryTextFromUtf16(u"a\xD800z"), "a\xEF\xBF\xBDz");
    // 0xDC41 would stand for the byte 0x41, but ASCII is always valid and is never stored that
    // way, so it is not turned into "A".
    EXPECT_EQ(RegistryTextFromUtf16(u"\xDC41"), "\xEF\xBF\xBD");
    EXPECT_EQ(RegistryTextFromUtf16(u"\xDBFF"), "\xEF\xBF\xBD");
}

}  // namespace
