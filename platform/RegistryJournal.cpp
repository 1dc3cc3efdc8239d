/*
 * Packs several changes of one key into a string of bytes, unpacks them, and works out what they
 * make of the key's values. The bytes are a magic, the counted written values, the counted removed
 * names and a checksum over all before it; numbers take four bytes, lowest first, and texts carry
 * their length in front. Looking up one name and applying the whole journal must agree: a removal
 * beats a write, and the last of several writes to one name wins.
 */
#include "platform/RegistryJournal.h"

#include <algorithm>
#include <cstdint>

#include <Poco/String.h>

const char* const kRegistryJournalValue = "Harvex pending write";

namespace {

// The magic and the type tags are part of the stored form: with other values here, a journal
// already lying in a key would no longer decode.
const char kMagic[4] = {'H', 'X', 'J', '1'};
constexpr unsigned char kTypeString = 1;
constexpr unsigned char kTypeDWord = 4;

// The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would otherwise
// be sign-extended and change the upper bits too, giving another sum than on other platforms.
std::uint32_t Checksum(const std::string& bytes, std::size_t length)
{
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < length; ++i)
    {
        hash ^= static_cast<unsigned char>(bytes[i]);
        hash *= 16777619u;
    }
    return hash;
}

// Lowest byte first whatever the machine's byte order: 258 becomes 02 01 00 00.
void PutNumber(std::string& out, std::uint32_t number)
{
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((number >> shift) & 0xFF);
}

void PutText(std::string& out, const std::string& text)
{
    PutNumber(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

// Reads forward through bytes it only refers to, so the string must outlive it. It relies on m_at
// never passing m_end, since the unsigned m_end - m_at would wrap; Skip does not check this, so
// its callers must know the length first.
class CReader
{
public:
    CReader(const std::string& bytes, std::size_t end) : m_bytes(bytes), m_end(end) {}

    bool Number(std::uint32_t& number)
    {
        if (m_end - m_at < 4)
            return false;
        number = 0;
        for (int i = 0; i < 4; ++i)
            number |= static_cast<std::uint32_t>(static_cast<unsigned char>(m_bytes[m_at + i])) << (8 * i);
        m_at += 4;
        return true;
    }
    bool Text(std::string& text)
    {
        std::uint32_t length = 0;
        // Compares the length with what is left instead of adding it to m_at, so a huge length
        // cannot overflow the test.
        if (!Number(length) || m_end - m_at < length)
            return false;
        text.assign(m_bytes, m_at, length);
        m_at += length;
        return true;
    }
    bool Byte(unsigned char& byte)
    {
        if (m_at == m_end)
            return false;
        byte = static_cast<unsigned char>(m_bytes[m_at++]);
        return true;
    }
    bool AtEnd() const { return m_at == m_end; }
    void Skip(std::size_t count) { m_at += count; }

private:
    const std::string& m_bytes;
    std::size_t m_end;
    std::size_t m_at = 0;
};

bool SameName(const std::string& left, const std::string& right)
{
    return Poco::icompare(left, right) == 0;
}

}  // namespace

std::string EncodeRegistryJournal(const RegistryJournal& journal)
{
    std::string out(kMagic, sizeof kMagic);
    PutNumber(out, static_cast<std::uint32_t>(journal.written.size()));
    for (const RegistryKey::Value& value : journal.written)
    {
        const bool text = value.type == RegistryKey::ValueType::String;
        out += static_cast<char>(text ? kTypeString : kTypeDWord);
        PutText(out, value.name);
        if (text)
            PutText(out, value.text);
        else
            PutNumber(out, static_cast<std::uint32_t>(value.number));
    }
    PutNumber(out, static_cast<std::uint32_t>(journal.removed.size()));
    for (const std::string& name : journal.removed)
        PutText(out, name);
    // The sum is computed before PutNumber appends it, so it covers everything but itself.
    PutNumber(out, Checksum(out, out.size()));
    return out;
}

bool DecodeRegistryJournal(const std::string& bytes, RegistryJournal& journal)
{
    // The 12 bytes are the two counts and the checksum; with the magic, an empty journal takes 16.
    if (bytes.size() < sizeof kMagic + 12 || bytes.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
        return false;
    const std::size_t body = bytes.size() - 4;
    CReader trailer(bytes, bytes.size());
    trailer.Skip(body);
    std::uint32_t checksum = 0;
    if (!trailer.Number(checksum) || checksum != Checksum(bytes, body))
        return false;

    // Ends before the checksum, so no entry can run into it.
    CReader reader(bytes, body);
    reader.Skip(sizeof kMagic);
    RegistryJournal decoded;
    std::uint32_t count = 0;
    if (!reader.Number(count))
        return false;
    // The count reserves no memory; one that is too large fails at the first entry the bytes
    // cannot fill.
    for (std::uint32_t i = 0; i < count; ++i)
    {
        RegistryKey::Value value;
        unsigned char type = 0;
        if (!reader.Byte(type) || !reader.Text(value.name))
            return false;
        if (type == kTypeString)
        {
            value.type = RegistryKey::ValueType::String;
            if (!reader.Text(value.text))
                return false;
        }
        else if (type == kTypeDWord)
        {
            value.type = RegistryKey::ValueType::DWord;
            std::uint32_t number = 0;
            if (!reader.Number(number))
                return false;
            value.number = static_cast<int>(number);
        }
        else
        {
            return false;
        }
        decoded.written.push_back(std::move(value));
    }
    if (!reader.Number(count))
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::string name;
        if (!reader.Text(name))
            return false;
        decoded.removed.push_back(std::move(name));
    }
    if (!reader.AtEnd())
        return false;
    // Handed over only once all has decoded, so the caller's journal is unchanged on failure.
    journal = std::move(decoded);
    return true;
}

// Removals are looked at first because they apply last; `value` is then left untouched. The second
// loop runs to its end so that the last write wins: with a=1 and A=2 written, "a" finds 2. The
// pointer leads into the journal and lasts only as long as its entries.
RegistryJournalEffect JournalEffectOn(const RegistryJournal& journal, const std::string& name,
                                      const RegistryKey::Value*& value)
{
    for (const std::string& removed : journal.removed)
        if (SameName(removed, name))
            return RegistryJournalEffect::Removed;
    value = nullptr;
    for (const RegistryKey::Value& written : journal.written)
        if (SameName(written.name, name))
            value = &written;
    return value != nullptr ? RegistryJournalEffect::Written : RegistryJournalEffect::Kept;
}

void ApplyRegistryJournal(const RegistryJournal& journal, std::vector<RegistryKey::Value>& values)
{
    for (const RegistryKey::Value& written : journal.written)
    {
        const auto same = std::find_if(values.begin(), values.end(),
                                       [&](const RegistryKey::Value& value) { return SameName(value.name, written.name); });
        if (same != values.end())
        {
            // The registry keeps the spelling the value was made with.
            const std::string name = same->name;
            *same = written;
            same->name = name;
        }
        else
        {
            values.push_back(written);
        }
    }
    // Must follow the writes, so that a name in both lists ends up gone.
    for (const std::string& removed : journal.removed)
        values.erase(std::remove_if(values.begin(), values.end(),
                                    [&](const RegistryKey::Value& value) { return SameName(value.name, removed); }),
                     values.end());
    SortRegistryValues(values);
}

void SortRegistryValues(std::vector<RegistryKey::Value>& values)
{
    // Folding case puts "beta" before "Gamma", where plain byte order would put the capital first.
    std::stable_sort(values.begin(), values.end(), [](const RegistryKey::Value& left, const RegistryKey::Value& right) {
        return Poco::icompare(left.name, right.name) < 0;
    });
}
