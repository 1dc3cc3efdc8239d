// Cursor saves against the real registry store. BM_CursorSave: a writable key object made,
// "filename", "pos" and "readtime" written one by one, the object released. BM_SaveFileAndCursor:
// the collector's own save of the file being written (name, both halves of the position, read
// time and fingerprint: six values). Every save is timed on its own, and the median, 99th
// percentile and slowest save over all threads are reported in milliseconds (counters p50_ms,
// p99_ms, max_ms and the label). For steadier percentiles run longer: --benchmark_min_time=2.


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <benchmark/benchmark.h>

#include "bench/BenchFiles.h"
#include "collect/CollectTesselLog.h"
#include "platform/RegistryKey.h"

namespace {

const std::string kTaskKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\vozuvorurazi\\bench";

// Latencies of one run of the benchmark, gathered from all its threads.
struct LatencyLog
{
    std::mutex mutex;
    std::vector<double> seconds;
    int finishedThreads = 0;
};
LatencyLog g_latencies;

double Percentile(const std::vector<double>& sorted, double fraction)
{
    const std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// Times `save` once per iteration on every thread and reports the latencies of all threads.
template <typename Save>
void TimeSaves(benchmark::State& state, Save&& save)
{
    if (state.thread_index() == 0)
    {
        // The other threads touch the log only after the loop, which they all enter together.
        std::lock_guard<std::mutex> lock(g_latencies.mutex);
        g_latencies.seconds.clear();
        g_latencies.finishedThreads = 0;
    }
    std::vector<double> mine;
    mine.reserve(1 << 16);
    int position = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        try
        {
            save(++position);
        }
        catch (const Poco::Exception& e)
        {
            state.SkipWithError(e.displayText().c_str());
            break;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        mine.push_back(elapsed);
    }

    std::lock_guard<std::mutex> lock(g_latencies.mutex);
    g_latencies.seconds.insert(g_latencies.seconds.end(), mine.begin(), mine.end());
    if (++g_latencies.finishedThreads < state.threads() || g_latencies.seconds.empty())
        return;
    // The last thread out reports for all; counters of the threads are summed, and only it sets them.
    std::vector<double>& all = g_latencies.seconds;
    std::sort(all.begin(), all.end());
    const double p50 = Percentile(all, 0.50) * 1e3;
    const double p99 = Percentile(all, 0.99) * 1e3;
    const double slowest = all.back() * 1e3;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["max_ms"] = slowest;
    state.counters["saves"] = static_cast<double>(all.size());
    char label[128];
    std::snprintf(label, sizeof label, "per save: median %.3f ms, p99 %.3f ms, max %.3f ms", p50, p99, slowest);
    state.SetLabel(label);
}

void BM_CursorSave(benchmark::State& state)
{
    const std::string key = kTaskKey + std::to_string(state.thread_index());
    TimeSaves(state, [&](int position) {
        RegistryKey cursor(key, false);
        cursor.setString("filename", "current.log");
        cursor.setInt("pos", position);
        cursor.setInt("readtime", 457601957);
    });
}
BENCHMARK(BM_CursorSave)->UseManualTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(16);

void BM_SaveFileAndCursor(benchmark::State& state)
{
    LogTaskConfig task;
    task.Enable = true;
    task.LogName = "current.log";
    task.RegistryLocation = "\\bench-collector" + std::to_string(state.thread_index());
    CCollectTesselLog collector;
    collector.refreshPolicy(task);
    WritingCursor writing;
    writing.readTime = 457601957;
    writing.fingerprint = FileFingerprint{"2049:1234567", ContentHash{1024, 0x9e3779b97f4a7c15ull},
                                          ContentHash{1024, 0x7f4a7c159e3779b9ull}};
    TimeSaves(state, [&](int position) {
        writing.position = static_cast<std::uint64_t>(position) * 200;
        collector.TaskState().SaveWriting("current.log", writing);
    });
}
BENCHMARK(BM_SaveFileAndCursor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(16);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    // A store of its own in a fresh temporary directory, as a host directory would hold it.
    const std::string directory = MakeBenchDirectory();
    if (directory.empty())
    {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    SetRegistryStorePath(directory + "/registry.db");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SetRegistryStorePath("");
    Poco::File(directory).remove(true);
    return 0;
}
