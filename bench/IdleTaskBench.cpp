// One collection pass of an idle task (enabled, its file being written there but with nothing
// new, no finished files) in a temporary host directory with the real registry store: what each
// task costs every 6 seconds while its product is quiet. Counter "cores_100_tasks_pct" turns the
// CPU time of a pass into the share of one core that 100 such tasks take.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <Poco/File.h>
#include <benchmark/benchmark.h>

#include "bench/BenchFiles.h"
#include "collect/CollectTesselLog.h"
#include "platform/ExecutablePath.h"
#include "platform/RegistryKey.h"

namespace {

constexpr double kPassIntervalS = 6.0;
std::string g_host;

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_IdlePass(benchmark::State& state)
{
    LogTaskConfig task;
    task.Enable = true;
    task.FileName = "fw";
    task.FilePath = "/data/fw/";
    task.LogName = "current.log";
    task.Mobilesize = 1;
    task.RegistryLocation = "\\fw";
    task.SpliteStringRule = ",";
    task.Matchrule = "fw_*.log";
    task.ReportDataTyPe = "FW";
    CCollectTesselLog collector;
    collector.refreshPolicy(task);
    collector.CatchUpDataDir();
    // The first pass saves the cursor and the high-water mark; the idle ones that follow find them.
    collector.CollectPass();
    const double cpuBefore = ThreadCpuSeconds();
    for (auto _ : state)
        collector.CollectPass();
    const double perPass = (ThreadCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    state.counters["cores_100_tasks_pct"] = 100.0 * perPass * 100.0 / kPassIntervalS;
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_host = MakeBenchDirectory();
    if (g_host.empty())
    {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    Poco::File(g_host + "/log/fw").createDirectories();
    std::ofstream(g_host + "/log/fw/current.log") << "A-1,a,b,c,d,e,f,g,h,i,j,k,l,m\n";
    SetExecutablePathForTesting(g_host + "/harvex-host");
    SetRegistryStorePath(g_host + "/registry.db");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SetRegistryStorePath("");
    SetExecutablePathForTesting("");
    Poco::File(g_host).remove(true);
    return 0;
}
