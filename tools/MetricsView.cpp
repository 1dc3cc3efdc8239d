/*
 * Reads metrics files in the Prometheus text format and lays their samples out as aligned text
 * tables. ReadMetricsFile fills a reading with samples, the time of writing and any problem;
 * MetricsTables then looks figures up by sample name and task and hands rows of cells to Table. A
 * reading's present flag and problem text are looked at before its samples, so a missing or faulty
 * file becomes a one-line note in place of its table. Rates need a second, earlier reading of the
 * same file, which the caller keeps and passes in.
 */
#include "tools/MetricsView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/ReadOnlyFile.h"

// The first matching sample wins. value is written only on success, so a caller can set a default
// beforehand and ignore the result.
bool MetricsReading::Value(const std::string& name, const std::string& task, double& value) const
{
    for (const PrometheusSample& sample : samples)
    {
        if (sample.name != name)
            continue;
        const auto label = sample.labels.find("task");
        // A sample without a task label counts as one with an empty task, which is how the
        // channel's figures are found.
        const std::string has = label == sample.labels.end() ? std::string() : label->second;
        if (has == task)
        {
            value = sample.value;
            return true;
        }
    }
    return false;
}

std::vector<std::string> MetricsReading::Tasks(const std::string& name) const
{
    std::vector<std::string> tasks;
    for (const PrometheusSample& sample : samples)
    {
        const auto label = sample.labels.find("task");
        // Searching the names found so far drops repeats while keeping the order of the file,
        // which a set would lose.
        if (sample.name == name && label != sample.labels.end() &&
            std::find(tasks.begin(), tasks.end(), label->second) == tasks.end())
            tasks.push_back(label->second);
    }
    return tasks;
}

MetricsReading ReadMetricsFile(const std::string& path)
{
    MetricsReading reading;
    CReadOnlyFile file;
    if (!file.Open(path))
        return reading;
    // Set before the first read, so that a file that opens but fails later is reported with its
    // problem and not as missing.
    reading.present = true;
    std::string text;
    char buffer[64 * 1024];
    for (;;)
    {
        // A negative count is a failure and zero is the end of the file. A shorter read than asked
        // for just goes round again.
        const std::ptrdiff_t got = file.Read(buffer, sizeof buffer);
        if (got < 0)
        {
            reading.problem = "cannot be read";
            return reading;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Tested after the append, so the text can pass the limit by at most one buffer before
        // reading stops.
        if (text.size() > (64u << 20))
        {
            reading.problem = "larger than 64 MiB";
            return reading;
        }
    }
    // A line that cannot be parsed only sets the problem; the time is still looked for in whatever
    // samples were stored.
    if (!ParsePrometheusText(text, reading.samples))
        reading.problem = "holds a line that is no metric";
    for (const PrometheusSample& sample : reading.samples)
    {
        // Accepting either name lets one function read both files. The fraction is cut off, and
        // without such a sample the time stays 0, which Rate takes as unknown.
        if (sample.name == "harvex_metrics_time_seconds" || sample.name == "tavrix_metrics_time_seconds")
            reading.time = static_cast<std::int64_t>(sample.value);
    }
    return reading;
}

std::string ModuleMetricsFile(const std::string& hostDirectory)
{
    return hostDirectory + "/metrics/harvex.prom";
}

std::string ChannelMetricsFile(const std::string& hostDirectory)
{
    return hostDirectory + "/metrics/tavrix.prom";
}

namespace {

// Whole numbers below 1e15 are written with all their digits, others with three significant ones:
// 1234567 stays "1234567", 0.12345 becomes "0.123" and 1234.5 becomes "1.23e+03".
std::string Number(double value)
{
    char text[64];
    if (std::fabs(value) < 1e15 && value == std::floor(value))
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// The dash keeps a figure that is absent apart from one that is 0.
std::string Figure(const MetricsReading& reading, const std::string& name, const std::string& task)
{
    double value = 0;
    return reading.Value(name, task, value) ? Number(value) : "-";
}

// The change per second of a counter between an earlier reading and this one.
std::string Rate(const MetricsReading& reading, const MetricsReading* earlier, const std::string& name,
                 const std::string& task)
{
    double now = 0;
    double before = 0;
    // The null test must come first. Requiring a later time keeps the divisor positive and rules
    // out comparing a file with itself before it was written again. A counter that went down has
    // started anew, so no rate can be told from it.
    if (earlier == nullptr || !earlier->present || earlier->time == 0 || reading.time <= earlier->time ||
        !reading.Value(name, task, now) || !earlier->Value(name, task, before) || now < before)
        return "-";
    char text[64];
    // 1500 now and 1200 before, written 30 seconds apart, give "10.0/s".
    std::snprintf(text, sizeof text, "%.1f/s", (now - before) / static_cast<double>(reading.time - earlier->time));
    return text;
}

// The first pass finds the widest cell of each column, the second pads to it. Widths are counted
// in bytes.
std::string Table(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
    {
        // Rows may differ in length; the list of widths only grows, and new columns start at 0.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows)
    {
        for (std::size_t i = 0; i < row.size(); ++i)
        {
            text += row[i];
            // The gap is two blanks beyond the widest cell: "fw" under "TASK" gets 4 - 2 + 2 = 4.
            // The last cell is not padded, so lines do not end in blanks.
            if (i + 1 < row.size())
                text += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        text += "\n";
    }
    return text;
}

// The first harvex_held sample of the task decides: 0 shows a dash, another value shows the reason
// label, or "held" when there is none.
std::string HeldText(const MetricsReading& reading, const std::string& task)
{
    for (const PrometheusSample& sample : reading.samples)
    {
        const auto label = sample.labels.find("task");
        if (sample.name != "harvex_held" || label == sample.labels.end() || label->second != task)
            continue;
        if (sample.value == 0)
            return "-";
        const auto reason = sample.labels.find("reason");
        return reason == sample.labels.end() ? "held" : reason->second;
    }
    return "-";
}

}  // namespace

std::string MetricsTables(const MetricsReading& module, const MetricsReading& channel,
                          const MetricsReading* earlierModule, const MetricsReading* earlierChannel)
{
    std::string text;
    if (!module.present)
        text += "module metrics: none yet (metrics/harvex.prom is written every 10 s while the host runs)\n";
    else if (!module.problem.empty())
        text += "module metrics: metrics/harvex.prom " + module.problem + "\n";
    else
    {
        std::vector<std::vector<std::string>> rows = {
            {"TASK", "LINES", "RECORDS", "RECORDS/S", "BYTES READ", "BYTES/S", "NOT UPLOADED", "OVERRUN", "TOO LARGE",
             "UNREAD", "FILES WAITING", "HELD BACK", "LAST PASS", "PASS TIME"}};
        // This counter decides which tasks get a row; a task that has only other samples is not
        // shown.
        for (const std::string& task : module.Tasks("harvex_lines_read_total"))
        {
            double lastPass = 0;
            std::string passAge = "-";
            // The age is measured against the time the file was written, not the present clock: a
            // file of 1000 with a pass at 994 shows "6 s before". A pass at 0 or later than the
            // file shows a dash.
            if (module.Value("harvex_last_pass_time_seconds", task, lastPass) && lastPass > 0 && module.time >= lastPass)
                passAge = Number(static_cast<double>(module.time) - lastPass) + " s before";
            double seconds = 0;
            std::string passTime = "-";
            if (module.Value("harvex_last_pass_duration_seconds", task, seconds))
            {
                char buffer[32];
                std::snprintf(buffer, sizeof buffer, "%.3f s", seconds);
                passTime = buffer;
            }
            // The cells must stay in the order of the headings above, since Table matches them by
            // position alone.
            rows.push_back({task, Figure(module, "harvex_lines_read_total", task),
                            Figure(module, "harvex_records_written_total", task),
                            Rate(module, earlierModule, "harvex_records_written_total", task),
                            Figure(module, "harvex_bytes_read_total", task),
                            Rate(module, earlierModule, "harvex_bytes_read_total", task),
                            Figure(module, "harvex_lines_not_uploaded_total", task),
                            Figure(module, "harvex_lines_split_overrun_total", task),
                            Figure(module, "harvex_lines_too_large_total", task),
                            Figure(module, "harvex_bytes_unread", task), Figure(module, "harvex_files_waiting", task),
                            HeldText(module, task), passAge, passTime});
        }
        text += Table(rows);
    }
    if (!channel.present)
        text += "channel metrics: none yet (metrics/tavrix.prom)\n";
    else if (!channel.problem.empty())
        text += "channel metrics: metrics/tavrix.prom " + channel.problem + "\n";
    else
    {
        double configured = 0;
        double connected = 0;
        // The results are ignored on purpose: a missing sample leaves the 0 set above, which reads
        // as not forwarding or not connected.
        channel.Value("tavrix_forward_configured", "", configured);
        channel.Value("tavrix_forward_connected", "", connected);
        // Whether forwarding is configured is asked first, so a channel without it is not called
        // disconnected.
        const std::string state = configured == 0 ? "not forwarding" : connected != 0 ? "connected" : "disconnected";
        text += Table({{"CHANNEL RECORDS", "RECORDS/S", "BYTES", "REFUSED", "DROPPED", "SPOOL BYTES", "SPOOL FILES",
                        "FORWARDING", "RECONNECTS", "LAG RECORDS", "LAG BYTES"},
                       {Figure(channel, "tavrix_records_written_total", ""),
                        Rate(channel, earlierChannel, "tavrix_records_written_total", ""),
                        Figure(channel, "tavrix_bytes_written_total", ""),
                        Figure(channel, "tavrix_write_refusals_total", ""),
                        Figure(channel, "tavrix_records_dropped_total", ""), Figure(channel, "tavrix_spool_bytes", ""),
                        Figure(channel, "tavrix_spool_files", ""), state,
                        Figure(channel, "tavrix_forward_reconnects_total", ""),
                        Figure(channel, "tavrix_forward_lag_records", ""),
                        Figure(channel, "tavrix_forward_lag_bytes", "")}});
    }
    return text;
}
