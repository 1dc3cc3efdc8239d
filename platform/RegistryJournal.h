#pragma once
#include <string>
#include <vector>

#include "platform/RegistryKey.h"

// Several changes of one key made as one, where the store changes one value at a time and a
// process may end between two of them: the changes are first written into the key as one value
// (the journal), then made one by one, then the journal is removed. A reader that finds a
// journal takes its changes as made; the next writer makes them again before its own, then
// removes it. Writing a single value needs no journal: that write is whole or not at all.
struct RegistryJournal
{
    // Applied in this order: every written value, then every removal.
    std::vector<RegistryKey::Value> written;
    std::vector<std::string> removed;
};

// The name of the value that holds a key's journal. Key objects neither list nor read nor write
// a value of that name.
extern const char* const kRegistryJournalValue;

// The journal as the bytes of one binary value.
std::string EncodeRegistryJournal(const RegistryJournal& journal);
// False when the bytes are no journal of this encoding (cut, changed by hand): it is then left
// out of every read and removed by the next writer.
bool DecodeRegistryJournal(const std::string& bytes, RegistryJournal& journal);

// What the journal makes of one value: Kept (not named), Written (`value` points at it) or Removed.
enum class RegistryJournalEffect { Kept, Written, Removed };
RegistryJournalEffect JournalEffectOn(const RegistryJournal& journal, const std::string& name,
                                      const RegistryKey::Value*& value);

// Applies the journal to the values of a key, which stay ordered by name (ASCII case folded).
void ApplyRegistryJournal(const RegistryJournal& journal, std::vector<RegistryKey::Value>& values);

// Orders values by name, ASCII case folded, as a key lists them.
void SortRegistryValues(std::vector<RegistryKey::Value>& values);
