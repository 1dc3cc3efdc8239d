#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The Prometheus text exposition format, as node_exporter's textfile collector reads it: the
// module and the channel write their figures in it, harvex-status reads them back. Plain C++,
// so that the channel library can take it without the module's libraries.

// A label value with "\" , "\"" and the line end escaped as the format requires.
std::string PrometheusLabelValue(std::string_view value);

// Builds the text of one file: a family's HELP and TYPE lines, then its samples.
class CPrometheusText
{
public:
    using Labels = std::vector<std::pair<std::string, std::string>>;

    // Starts a family; `type` is "counter" or "gauge". The help text is kept to one line.
    void Family(std::string_view name, std::string_view type, std::string_view help);
    // One sample of the family last started.
    void Sample(std::string_view name, const Labels& labels, double value);
    void Sample(std::string_view name, const Labels& labels, std::uint64_t value);
    void Sample(std::string_view name, const Labels& labels, std::int64_t value);

    const std::string& Text() const { return m_strText; }

private:
    void Head(std::string_view name, const Labels& labels);
    std::string m_strText;
};

// One sample read back from a file.
struct PrometheusSample
{
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The samples of a file's text; comment lines are passed over. False when a line is not a
// sample the format allows (what was read before it stays in `samples`).
bool ParsePrometheusText(std::string_view text, std::vector<PrometheusSample>& samples);
