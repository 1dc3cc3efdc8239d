#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "CommonUtil/PrometheusText.h"

// What harvex-status shows of the metrics files: <host>/metrics/harvex.prom (per task) and
// <host>/metrics/tavrix.prom (the channel).

// One reading of one metrics file.
struct MetricsReading
{
    bool present = false;
    std::string problem;     // why it could not be read, when it is there but unreadable
    std::int64_t time = 0;   // when it was written (its *_metrics_time_seconds)
    std::vector<PrometheusSample> samples;

    // The value of the sample `name` whose label `task` is `task` (empty: no such label);
    // false when there is none.
    bool Value(const std::string& name, const std::string& task, double& value) const;
    // The task labels of the samples named `name`, in file order, each once.
    std::vector<std::string> Tasks(const std::string& name) const;
};

// Reads a metrics file; a missing file is a reading that is not present.
MetricsReading ReadMetricsFile(const std::string& path);

std::string ModuleMetricsFile(const std::string& hostDirectory);
std::string ChannelMetricsFile(const std::string& hostDirectory);

// The tables of the two readings; rates per second where an earlier reading of the same file
// (written at another time) is given, "-" otherwise.
std::string MetricsTables(const MetricsReading& module, const MetricsReading& channel,
                          const MetricsReading* earlierModule, const MetricsReading* earlierChannel);
