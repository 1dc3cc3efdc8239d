// The record step of the line path: split, build, encode, on firewall-like CSV lines of 200
// bytes and of 1 KiB (20 comma fields, four of them quoted), with an Index that selects 14 of
// the 20 fields. "allocs/line" counts heap allocations per iteration of the timed loop.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "collect/CollectTesselLog.h"
#include "collect/LineReader.h"
#include "collect/UrlEncoder.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions; kept out of line so that the
// compiler pairs each delete with its new and not with the malloc/free inside them.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

const char* const kIndex = "0;1;2;3;4;6;7;9;11;13;15;16;18;19";

// 20 fields; 2, 13, 15 and 18 quoted. The last field is padded so the line has `size` bytes.
std::string MakeLine(std::size_t size)
{
    std::vector<std::string> fields = {
        "2024-06-11 10:15:32", "fw-edge-01", "\"ALLOW\"", "TCP", "192.168.10.25", "51544", "10.20.30.40",
        "443", "eth0", "outbound", "1514", "64", "0x1a2b3c", "\"web-https tls\"", "rule-117",
        "\"corp users\"", "3456789", "120", "\"tls1.3\"", "ok"};
    if (size > 200)
    {
        // Longer lines carry longer texts (URLs, user agents) in the middle fields.
        const std::string filler = " /api/v2/items?id=42&sort=asc Mozilla/5.0 (X11; Linux x86_64)";
        for (std::size_t i : {1u, 9u, 14u})
            fields[i] += filler + filler.substr(0, 30);
        fields[13] = "\"" + filler + filler + "\"";
        fields[15] = "\"" + filler + filler + "\"";
    }
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        if (i > 0)
            line += ',';
        line += fields[i];
    }
    while (line.size() < size)
        line += 'x';
    line.resize(size);
    return line;
}

// A line as the reader hands it on: with bytes after it that may be read.
struct ReadLine
{
    explicit ReadLine(std::size_t size) : stored(MakeLine(size)), size(stored.size())
    {
        stored.append(LineReader::kReadablePastLine, '\0');
    }
    std::string_view View() const { return std::string_view(stored.data(), size); }
    const char* ReadableEnd() const { return stored.data() + stored.size(); }

    std::string stored;
    std::size_t size;
};

std::unique_ptr<CCollectTesselLog> MakeCollector()
{
    LogTaskConfig task;
    task.Enable = true;
    task.SpliteStringRule = ",";
    task.Mobilesize = 1;
    task.ReportDataTyPe = "FW";
    task.Index = kIndex;
    auto collector = std::make_unique<CCollectTesselLog>();
    collector->refreshPolicy(task);
    return collector;
}

void Finish(benchmark::State& state, std::size_t lineBytes, std::size_t allocationsBefore)
{
    const auto iterations = static_cast<std::int64_t>(state.iterations());
    state.SetItemsProcessed(iterations);
    state.SetBytesProcessed(iterations * static_cast<std::int64_t>(lineBytes));
    const std::size_t allocations = g_allocations.load(std::memory_order_relaxed) - allocationsBefore;
    state.counters["allocs/line"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_SplitLine(benchmark::State& state)
{
    const ReadLine line(static_cast<std::size_t>(state.range(0)));
    const auto collector = MakeCollector();
    std::vector<FieldView> fields;
    if (collector->RecordBuilder().SplitLine(line.View(), fields, LineReader::kReadablePastLine) != SplitOutcome::Accepted ||
        fields.size() != 20)
        state.SkipWithError("the line does not split into 20 fields");
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(collector->RecordBuilder().SplitLine(line.View(), fields, LineReader::kReadablePastLine));
        benchmark::ClobberMemory();
    }
    Finish(state, line.size, before);
}

void BM_BuildRecord(benchmark::State& state)
{
    const ReadLine line(static_cast<std::size_t>(state.range(0)));
    const auto collector = MakeCollector();
    std::vector<FieldView> fields;
    collector->RecordBuilder().SplitLine(line.View(), fields, LineReader::kReadablePastLine);
    std::string record;
    collector->RecordBuilder().AppendReportRecord(fields, record, line.ReadableEnd());
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        collector->RecordBuilder().AppendReportRecord(fields, record, line.ReadableEnd());
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    Finish(state, line.size, before);
    state.counters["record_bytes"] = static_cast<double>(record.size());
}

void BM_SplitAndBuild(benchmark::State& state)
{
    const ReadLine line(static_cast<std::size_t>(state.range(0)));
    const auto collector = MakeCollector();
    std::vector<FieldView> fields;
    std::string record;
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        if (collector->RecordBuilder().SplitLine(line.View(), fields, LineReader::kReadablePastLine) == SplitOutcome::Accepted)
            collector->RecordBuilder().AppendReportRecord(fields, record, line.ReadableEnd());
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    Finish(state, line.size, before);
}

// The collector's own upload step (split and record together, as the reader drives it), short of
// the channel.
void BM_UploadRecord(benchmark::State& state)
{
    const ReadLine line(static_cast<std::size_t>(state.range(0)));
    const auto collector = MakeCollector();
    // Arg 1: 1 encodes the whole line in one pass where the processor allows, 0 run by run.
    collector->SetWholeLinePath(state.range(1) != 0);
    const std::size_t before = g_allocations.load();
    std::string_view record;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(collector->BuildUploadRecord(line.View(), LineReader::kReadablePastLine, record));
        benchmark::DoNotOptimize(record.data());
        benchmark::ClobberMemory();
    }
    Finish(state, line.size, before);
    state.counters["record_bytes"] = static_cast<double>(record.size());
}

// The plain interface on the same lines, for comparison.
void BM_PlainSplitAndBuild(benchmark::State& state)
{
    const std::string line = MakeLine(static_cast<std::size_t>(state.range(0)));
    const auto collector = MakeCollector();
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        std::vector<std::string> fields;
        if (collector->SplitLineToFields(line, fields))
        {
            std::string record = collector->BuildReportRecord(fields);
            benchmark::DoNotOptimize(record.data());
        }
        benchmark::ClobberMemory();
    }
    Finish(state, line.size(), before);
}

void BM_UrlEncode(benchmark::State& state)
{
    const std::string line = MakeLine(static_cast<std::size_t>(state.range(0)));
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        std::string encoded = UrlEncode(line);
        benchmark::DoNotOptimize(encoded.data());
    }
    Finish(state, line.size(), before);
}

void BM_AppendUrlEncoded(benchmark::State& state)
{
    const std::string line = MakeLine(static_cast<std::size_t>(state.range(0)));
    std::string out;
    out.reserve(3 * line.size());
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        out.clear();
        AppendUrlEncoded(out, line, false);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Finish(state, line.size(), before);
}

// Each of the line's fields encoded alone, as a record encodes them, by one encoder.
void EncodeFields(benchmark::State& state, bool blocks)
{
    if (blocks && !BlockEncoderAvailable())
    {
        state.SkipWithError("no block encoder on this processor");
        return;
    }
    const ReadLine line(static_cast<std::size_t>(state.range(0)));
    const auto collector = MakeCollector();
    std::vector<FieldView> fields;
    collector->RecordBuilder().SplitLine(line.View(), fields, LineReader::kReadablePastLine);
    std::string out(3 * line.size + fields.size() * kUrlEncodeSlack, '\0');
    const std::size_t before = g_allocations.load();
    for (auto _ : state)
    {
        char* end = out.data();
        for (const FieldView& field : fields)
        {
            end = blocks ? EncodeUrlBlocks(end, field.text, field.dropQuotes,
                                           static_cast<std::size_t>(line.ReadableEnd() - field.text.data()))
                         : EncodeUrlPortable(end, field.text, field.dropQuotes);
        }
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
    }
    Finish(state, line.size, before);
}

void BM_EncodeFieldsPortable(benchmark::State& state)
{
    EncodeFields(state, false);
}

void BM_EncodeFieldsBlocks(benchmark::State& state)
{
    EncodeFields(state, true);
}

}  // namespace

BENCHMARK(BM_SplitLine)->Arg(200)->Arg(1024);
BENCHMARK(BM_BuildRecord)->Arg(200)->Arg(1024);
BENCHMARK(BM_SplitAndBuild)->Arg(200)->Arg(1024);
BENCHMARK(BM_UploadRecord)->ArgsProduct({{200, 1024}, {1, 0}});
BENCHMARK(BM_PlainSplitAndBuild)->Arg(200)->Arg(1024);
BENCHMARK(BM_UrlEncode)->Arg(200)->Arg(1024);
BENCHMARK(BM_AppendUrlEncoded)->Arg(200)->Arg(1024);
BENCHMARK(BM_EncodeFieldsPortable)->Arg(200)->Arg(1024);
BENCHMARK(BM_EncodeFieldsBlocks)->Arg(200)->Arg(1024);

// Defined here so the file runs whether or not it is linked with benchmark_main.
BENCHMARK_MAIN();
