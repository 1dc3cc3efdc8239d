#pragma once
#include <string>

#include <json/value.h>

// Reads one JSON text of the channel's own files (the policy envelope, tavrix.json): comments
// allowed and dropped, nothing after the value. On failure (nesting deeper than the reader's
// limit too) `error` holds the reason on one line and `value` is null. Never throws.
bool ParseChannelJson(const std::string& text, Json::Value& value, std::string& error);

// `text` with trailing blanks and line ends removed and inner line ends made spaces, so that a
// reason fits one line of channel.log.
std::string OneLine(std::string text);
