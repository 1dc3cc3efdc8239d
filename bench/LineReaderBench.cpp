// The line reader over a ~200 MB file in the page cache: the cost of splitting, not of the disk;
// and one read pass of a collector over firewall-like lines, the upload step without a channel.
#include <cstdio>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/File.h>
#include <benchmark/benchmark.h>

#include "bench/BenchFiles.h"
#include "collect/CollectTesselLog.h"
#include "collect/LineReader.h"
#include "platform/ReadOnlyFile.h"
#include "policy/LogTaskConfig.h"
#include "tools/ProductSimulator.h"

namespace {

constexpr std::uint64_t kTargetBytes = 200u * 1000 * 1000;

// Reads the whole file once through `buffer`; returns the bytes read.
std::uint64_t ReadThrough(CReadOnlyFile& file, std::vector<char>& buffer)
{
    std::uint64_t offset = 0;
    for (std::ptrdiff_t got; (got = file.ReadAt(offset, buffer.data(), buffer.size())) > 0;)
        offset += static_cast<std::uint64_t>(got);
    return offset;
}

// One untimed pass, so that the runs find the file in the page cache.
void BringIntoPageCache(const std::string& path)
{
    CReadOnlyFile file;
    if (!file.Open(path))
        throw std::runtime_error("cannot open " + path);
    std::vector<char> buffer(1u << 20);
    ReadThrough(file, buffer);
}

// A file of equal lines of `lineLength` bytes (line feed included), made once and reused while
// it has the right size; one untimed pass brings it into the page cache.
std::string LinesFile(std::size_t lineLength)
{
    static std::map<std::size_t, std::string> ready;
    const auto known = ready.find(lineLength);
    if (known != ready.end())
        return known->second;
    const std::uint64_t lines = kTargetBytes / lineLength;
    const std::uint64_t size = lines * lineLength;
    const std::string path = BenchTempPath("harvex-bench-lines-" + std::to_string(lineLength) + ".log");
    const Poco::File existing(path);
    if (!existing.exists() || existing.getSize() != size)
    {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        if (out == nullptr)
            throw std::runtime_error("cannot create " + path);
        std::string line;
        std::vector<char> block;
        for (std::uint64_t i = 0; i < lines; ++i)
        {
            // Field-like text with a varying number, as a product's log would have.
            line = std::to_string(i) + ",2024-01-02 03:04:05,host,info,";
            line.resize(lineLength - 1, 'x');
            line += '\n';
            block.insert(block.end(), line.begin(), line.end());
            if (block.size() >= (1u << 20) || i + 1 == lines)
            {
                if (std::fwrite(block.data(), 1, block.size(), out) != block.size())
                    throw std::runtime_error("cannot write " + path);
                block.clear();
            }
        }
        std::fclose(out);
    }
    BringIntoPageCache(path);
    ready[lineLength] = path;
    return path;
}

// Each timed iteration reads the file at `path` from its start through a LineReader of
// `bufferSize` bytes, giving every line to `onLine`; returns the bytes read over all iterations
// (0 when the file cannot be opened: the benchmark is then skipped).
template <typename OnLine>
std::uint64_t ReadEveryLine(benchmark::State& state, const std::string& path, std::size_t bufferSize, OnLine onLine)
{
    CReadOnlyFile file;
    if (!file.Open(path))
    {
        state.SkipWithError("cannot open the file");
        return 0;
    }
    std::uint64_t bytes = 0;
    for (auto _ : state)
    {
        LineReader reader(file, bufferSize);
        reader.Start(0);
        std::string_view line;
        while (reader.NextLine(line))
            onLine(line);
        bytes += reader.Position();
        if (reader.Failed())
            state.SkipWithError("read failed");
    }
    return bytes;
}

void BM_LineReader(benchmark::State& state)
{
    const std::size_t lineLength = static_cast<std::size_t>(state.range(0));
    // The second argument, when given, is the reader's buffer size in KiB.
    const std::size_t bufferSize =
        state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) << 10 : LineReader::kDefaultBuffer;
    std::uint64_t lines = 0;
    std::uint64_t sum = 0;
    const std::uint64_t bytes = ReadEveryLine(state, LinesFile(lineLength), bufferSize, [&](std::string_view line) {
        sum += line.size();
        ++lines;
    });
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}

// The floor: the same file read through the same buffer size, without splitting.
void BM_PlainRead(benchmark::State& state)
{
    const std::string path = LinesFile(static_cast<std::size_t>(state.range(0)));
    CReadOnlyFile file;
    if (!file.Open(path))
    {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::vector<char> buffer(LineReader::kDefaultBuffer);
    std::uint64_t bytes = 0;
    for (auto _ : state)
    {
        bytes += ReadThrough(file, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// A file of `lines` lines of `lineBytes` bytes as the simulated product writes them (20 fields,
// four quoted), made once and read once into the page cache.
std::string ProductFile(std::size_t lineBytes, std::uint64_t lines)
{
    static std::map<std::size_t, std::string> ready;
    const auto known = ready.find(lineBytes);
    if (known != ready.end())
        return known->second;
    ProductSimulatorOptions options;
    options.logDirectory = BenchTempPath("harvex-bench-product-" + std::to_string(lineBytes));
    options.lineBytes = static_cast<unsigned>(lineBytes);
    CProductSimulator product(options);
    product.Truncate();
    product.AppendLines(lines, 1u << 20);
    const std::string path = product.CurrentPath();
    BringIntoPageCache(path);
    ready[lineBytes] = path;
    return path;
}

// One read pass of a collector with the firewall task (Index selecting 14 of the 20 fields): each
// line read, split, its record built and encoded, as the collector's thread does it, but handed to
// no channel and without the cursor saves (see RegistryBench), so that the figure is the
// module's own. Arg 1: 1 encodes each record in one pass over the line, 0 run by run.
void BM_ReadPass(benchmark::State& state)
{
    const std::size_t lineBytes = static_cast<std::size_t>(state.range(0));
    const std::string path = ProductFile(lineBytes, 200u * 1000 * 1000 / lineBytes);
    LogTaskConfig task;
    task.Enable = true;
    task.SpliteStringRule = ",";
    task.Mobilesize = 1;
    task.ReportDataTyPe = "FW";
    task.Index = "0;1;2;3;4;5;6;7;8;11;13;15;18;19";
    CCollectTesselLog collector;
    collector.refreshPolicy(task);
    collector.SetWholeLinePath(state.range(1) != 0);
    std::uint64_t records = 0;
    std::string_view record;
    const std::uint64_t bytes =
        ReadEveryLine(state, path, LineReader::kDefaultBuffer, [&](std::string_view line) {
            if (collector.BuildUploadRecord(line, LineReader::kReadablePastLine, record) == SplitOutcome::Accepted)
                ++records;
            benchmark::DoNotOptimize(record.data());
        });
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(records));
}

// The default buffer, then 64 KiB and 1 MiB for comparison.
BENCHMARK(BM_LineReader)->Args({200, 0})->Args({1024, 0})->Args({200, 64})->Args({200, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPass)->ArgsProduct({{200, 1024}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
