#pragma once
// What harvex-policy warns about: places where the module reads a policy differently from what
// its text plainly says (a value that is not a string, a key the module does not read, a key
// left out, a number that is not a plain number), and where invalid JSON goes wrong.

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "policy/LogTaskConfig.h"

struct PolicyWarning
{
    std::string where;  // "envelope", "policy" (the policy text's top level) or "task"
    int task = -1;      // the element of "Logs", for "task"
    std::string key;    // the member warned about, as the text spells it
    std::string message;
};

// Why a JSON text does not parse with the module's reader (comments allowed), and where.
struct JsonFault
{
    std::string message;
    int line = 0;    // 1-based; 0 when the reader gave no place (nesting past its limit)
    int column = 0;  // 1-based, in bytes
};

// False when `text` parses as the module parses a policy; otherwise true with the reader's
// first complaint in `fault`. Never throws.
bool FindJsonFault(const std::string& text, JsonFault& fault);

// "line L, column C: message", or the message alone when the fault has no place.
std::string DescribeJsonFault(const JsonFault& fault);

// A member name written twice in one object: the module reads the last of them.
struct DuplicateKey
{
    std::string key;
    std::size_t offset = 0;  // of the second one, in bytes from the start of the text
    int line = 0;
    int column = 0;
};

// The first member name in `text` (JSON that the module's reader reads) that an object holds
// twice; false when there is none. Never throws.
bool FindDuplicateKey(const std::string& text, DuplicateKey& duplicate);

// The warning about a duplicate key; `reader` is who reads it ("module", "channel").
std::string DuplicateKeyMessage(const DuplicateKey& duplicate, const std::string& reader);

// The known name `name` most likely stands for: the one equal but for letter case, else the
// nearest by edit distance when it is close enough to be a slip; empty when none is.
std::string NearestKey(const std::string& name, const std::vector<std::string>& known);

// The envelope's members that the channel does not read.
void LintEnvelope(const Json::Value& envelope, std::vector<PolicyWarning>& warnings);

// The policy text's top-level members that the module does not read. `bare` when the file is
// the policy text itself, not an envelope's content: an envelope's member is then named as one.
void LintPolicyTop(const Json::Value& policy, bool bare, std::vector<PolicyWarning>& warnings);

// Element `index` of "Logs" (readable, read as `read`): members not read, values not strings,
// keys left out, texts the module reads as something else.
void LintTask(unsigned index, const Json::Value& element, const LogTaskConfig& read,
              std::vector<PolicyWarning>& warnings);

// The module's refusal reason as the checker shows it: when it names a key the element does
// not have, "<key> is missing", followed by the module's own words.
std::string ShownRefusal(const std::string& reason, const Json::Value& element);

// A member name as a warning shows it: as written when it is plain, else as a JSON string;
// very long names are cut.
std::string ShownKey(const std::string& name);
