#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "policy/LogTaskConfig.h"

using FieldMap = std::map<std::string, std::string>;

// Reads one task object (JSON text) into a map from member name to member text. True when the
// task is readable (at least one member with a non-empty name). Never throws.
bool JsonStringToMap(std::string text, FieldMap& fields);

// Parses JSON text (comments allowed) into `value`. False for empty or invalid text. Never throws.
bool ParseJsonText(const std::string& text, Json::Value& value);

// The text of member `name`: a string as decoded, an object in the styled form, anything else
// (and a missing member) `defaultText`. Never throws.
std::string GetJsonMemberText(const std::string& name, const Json::Value& object, const std::string& defaultText);

// "Enable": true exactly for the text "1".
bool EnableFromText(const std::string& text);

// The task that a readable field map describes.
LogTaskConfig TaskFromFields(const FieldMap& fields);

// The member names TaskFromFields reads, in the order of LogTaskConfig's description in the
// README. Names are matched exactly, letter case too; any other member is not read.
const std::vector<std::string>& TaskKeyNames();

// Reads the tasks of a policy text in array order, calling `onElement` for each element of
// "Logs": with the task when it is readable, with null when it is not. A policy that does not
// parse (nested deeper than the reader's limit too: one error line with the reader's reason),
// or whose "Logs" is not an array, has no elements. A top level that is neither an
// object nor null raises Json::LogicError. The tasks' texts are the policy's bytes, in whatever
// code page they are.
void ReadPolicyTasks(const std::string& content,
                     const std::function<void(unsigned index, const LogTaskConfig* task)>& onElement);
