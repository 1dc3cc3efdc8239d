// The line reader over a ~200 MB file in the page cache: the cost of splitting, not of the disk.
#include <sys/stat.h>

#include <cstdio>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collect/LineReader.h"
#include "platform/ReadOnlyFile.h"

namespace {

constexpr std::uint64_t TARGET_BYTES = 200u * 1000 * 1000;

// A file of equal lines of `lineLength` bytes (line feed included), made once and reused while
// it has the right size; one untimed pass brings it into the page cache.
std::string LinesFile(std::size_t lineLength)
{
    static std::map<std::size_t, std::string> ready;
    const auto known = ready.find(lineLength);
    if (known != ready.end())
        return known->second;
    const std::uint64_t lines = TARGET_BYTES / lineLength;
    const std::uint64_t size = lines * lineLength;
    const std::string path = "/tmp/harvex-bench-lines-" + std::to_string(lineLength) + ".log";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size)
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
    CReadOnlyFile file;
    if (!file.Open(path))
        throw std::runtime_error("cannot open " + path);
    std::vector<char> buffer(1u << 20);
    std::uint64_t offset = 0;
    for (std::ptrdiff_t got; (got = file.ReadAt(offset, buffer.data(), buffer.size())) > 0;)
        offset += static_cast<std::uint64_t>(got);
    ready[lineLength] = path;
    return path;
}

void BM_LineReader(benchmark::State& state)
{
    const std::size_t lineLength = static_cast<std::size_t>(state.range(0));
    // The second argument, when given, is the reader's buffer size in KiB.
    const std::size_t bufferSize =
        state.range(1) > 0 ? static_cast<std::size_t>(state.range(1)) << 10 : LineReader::DEFAULT_BUFFER;
    const std::string path = LinesFile(lineLength);
    CReadOnlyFile file;
    if (!file.Open(path))
    {
        state.SkipWithError("cannot open the file");
        return;
    }
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    for (auto _ : state)
    {
        LineReader reader(file, bufferSize);
        reader.Start(0);
        std::string_view line;
        std::uint64_t sum = 0;
        while (reader.NextLine(line))
        {
            sum += line.size();
            ++lines;
        }
        benchmark::DoNotOptimize(sum);
        bytes += reader.Position();
        if (reader.Failed())
            state.SkipWithError("read failed");
    }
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
    std::vector<char> buffer(LineReader::DEFAULT_BUFFER);
    std::uint64_t bytes = 0;
    for (auto _ : state)
    {
        std::uint64_t offset = 0;
        for (std::ptrdiff_t got; (got = file.ReadAt(offset, buffer.data(), buffer.size())) > 0;)
            offset += static_cast<std::uint64_t>(got);
        benchmark::DoNotOptimize(buffer.data());
        bytes += offset;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The default buffer, then 64 KiB and 1 MiB for comparison.
BENCHMARK(BM_LineReader)->Args({200, 0})->Args({1024, 0})->Args({200, 64})->Args({200, 1024})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRead)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
