/*
 * Writes metrics in the Prometheus text format and reads them back. CPrometheusText only appends
 * to one string, so the caller's order of calls is the order in the file: Family first, then its
 * samples, each made of Head and a number. ParsePrometheusText cuts a text into lines and gives
 * each one that is neither empty nor a comment to ParseSampleLine, which undoes the escaping that
 * PrometheusLabelValue applied.
 */
#include "CommonUtil/PrometheusText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string PrometheusLabelValue(std::string_view value)
{
    std::string escaped;
    // A lower bound only: each escaped character adds one more byte.
    escaped.reserve(value.size());
    for (char c : value)
    {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Name and type are written as given; only the help text is escaped, so a line feed in it cannot
// start a new line.
void CPrometheusText::Family(std::string_view name, std::string_view type, std::string_view help)
{
    m_strText += "# HELP ";
    m_strText += name;
    m_strText += ' ';
    // In HELP only "\" and the line end are escaped.
    for (char c : help)
    {
        if (c == '\\')
            m_strText += "\\\\";
        else if (c == '\n')
            m_strText += "\\n";
        else
            m_strText += c;
    }
    m_strText += "\n# TYPE ";
    m_strText += name;
    m_strText += ' ';
    m_strText += type;
    m_strText += '\n';
}

// Writes a sample up to and including the space before its value; each Sample overload then adds
// the number and the line feed. Without labels the braces are left out. Label names are not
// escaped, only their values.
void CPrometheusText::Head(std::string_view name, const Labels& labels)
{
    m_strText += name;
    if (!labels.empty())
    {
        m_strText += '{';
        bool first = true;
        for (const auto& label : labels)
        {
            if (!first)
                m_strText += ',';
            first = false;
            m_strText += label.first;
            m_strText += "=\"";
            m_strText += PrometheusLabelValue(label.second);
            m_strText += '"';
        }
        m_strText += '}';
    }
    m_strText += ' ';
}

// Keeps six significant digits, so 1234567 becomes "1.23457e+06"; the integer overloads keep every
// digit. NaN and the infinities are spelled out because printf would write them as "nan" and
// "inf", which ParseSampleLine does not compare against.
void CPrometheusText::Sample(std::string_view name, const Labels& labels, double value)
{
    Head(name, labels);
    char number[64];
    if (std::isnan(value))
        std::snprintf(number, sizeof number, "NaN");
    else if (std::isinf(value))
        std::snprintf(number, sizeof number, value > 0 ? "+Inf" : "-Inf");
    else
        std::snprintf(number, sizeof number, "%.6g", value);
    m_strText += number;
    m_strText += '\n';
}

void CPrometheusText::Sample(std::string_view name, const Labels& labels, std::uint64_t value)
{
    Head(name, labels);
    m_strText += std::to_string(value);
    m_strText += '\n';
}

void CPrometheusText::Sample(std::string_view name, const Labels& labels, std::int64_t value)
{
    Head(name, labels);
    m_strText += std::to_string(value);
    m_strText += '\n';
}

namespace {

// A digit is refused only as the first character, so "p99" is a name and "99p" is not.
bool IsNameChar(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Reads a name at `at`; empty when there is none.
std::string ReadName(std::string_view line, std::size_t& at)
{
    const std::size_t start = at;
    // Leaves `at` on the first character after the name, where the caller goes on.
    while (at < line.size() && IsNameChar(line[at], at == start))
        ++at;
    return std::string(line.substr(start, at - start));
}

// Moves one index through name, optional label block, blanks and value. For `a{b="x\"y"} 5` it
// yields name "a", label b with the value `x"y`, and 5. On failure the sample may be partly
// filled, so the caller must drop it.
bool ParseSampleLine(std::string_view line, PrometheusSample& sample)
{
    std::size_t at = 0;
    sample.name = ReadName(line, at);
    if (sample.name.empty())
        return false;
    if (at < line.size() && line[at] == '{')
    {
        ++at;
        for (;;)
        {
            // Checked before each label, which also lets an empty "{}" and a comma before the
            // closing brace through.
            if (at < line.size() && line[at] == '}')
            {
                ++at;
                break;
            }
            const std::string key = ReadName(line, at);
            if (key.empty() || at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"')
                return false;
            at += 2;
            std::string value;
            for (;;)
            {
                if (at >= line.size())
                    return false;
                const char c = line[at++];
                if (c == '"')
                    break;
                if (c != '\\')
                {
                    value += c;
                    continue;
                }
                // A backslash as the last character has nothing to escape, so the line is refused.
                if (at >= line.size())
                    return false;
                const char escaped = line[at++];
                if (escaped == 'n')
                    value += '\n';
                else if (escaped == '\\' || escaped == '"')
                    value += escaped;
                else
                    return false;
            }
            // When a label name is repeated, the last value wins.
            sample.labels[key] = std::move(value);
            if (at < line.size() && line[at] == ',')
                ++at;
        }
    }
    if (at >= line.size() || line[at] != ' ')
        return false;
    while (at < line.size() && line[at] == ' ')
        ++at;
    // The value ends at the next space; whatever follows, such as a timestamp, is not looked at.
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ')
        ++end;
    const std::string number(line.substr(at, end - at));
    // strtod would stop at once on an empty text, at its terminating zero, and pass for a valid 0.
    if (number.empty())
        return false;
    if (number == "+Inf")
        sample.value = HUGE_VAL;
    else if (number == "-Inf")
        sample.value = -HUGE_VAL;
    else if (number == "NaN")
        sample.value = NAN;
    else
    {
        char* stop = nullptr;
        sample.value = std::strtod(number.c_str(), &stop);
        // The whole token must be consumed, so "12x" is refused rather than read as 12.
        if (stop == nullptr || *stop != '\0')
            return false;
    }
    return true;
}

}  // namespace

bool ParsePrometheusText(std::string_view text, std::vector<PrometheusSample>& samples)
{
    while (!text.empty())
    {
        const std::size_t end = text.find('\n');
        // Without a line feed `end` is npos and substr takes the rest, so an unterminated last
        // line is read too.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // A fresh sample for each line keeps labels of one line from reaching the next.
        PrometheusSample sample;
        if (!ParseSampleLine(line, sample))
            return false;
        samples.push_back(std::move(sample));
    }
    return true;
}
