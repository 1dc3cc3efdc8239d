#pragma once
#include <string>
#include <string_view>

// Prefixes that mark an encoded logger name and an encoded message in the diagnostic log.
constexpr std::string_view kLogNamePrefix = "HCODE:";
constexpr std::string_view kLogMessagePrefix = "XCODE:";

// Every byte replaced by its complement, written as two upper-case hex digits ("abc" -> "9E9D9C").
std::string EncodeLogText(std::string_view text);

// The inverse of EncodeLogText; false when `encoded` is not such a text (odd length, non-hex).
bool DecodeLogText(std::string_view encoded, std::string& text);

// Turns one line of the diagnostic log back into plain text: an encoded logger name and an
// encoded message are decoded; any other line comes back unchanged.
std::string DecodeLogLine(std::string_view line);
