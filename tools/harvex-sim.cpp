// harvex-sim: a simulated watched product for the demo and the benchmarks. It writes CSV log
// lines into DIR/current.log at a steady rate and renames that file to a finished name every
// so many lines, until it has written enough, its time is up, or it is told to stop.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/Utf8Arguments.h"
#include "tools/ProductSimulator.h"

namespace
{

// Paces the writing of log lines and decides when the file is renamed and when to stop;
// CProductSimulator does the writing and renaming. main fills a Settings through ParseArguments,
// installs the signal handlers and calls Run. Run writes the prefill, then repeatedly works out
// how many lines are due and passes that number to WriteLines, which splits it at the rename
// points. The signal handler shares only this flag with the rest, and both loops poll it, so a
// stop takes effect between batches and the final count is still printed.
volatile std::sig_atomic_t g_stopRequested = 0;

void OnStopSignal(int)
{
    // Setting a volatile sig_atomic_t is one of the few things a signal handler may portably do;
    // printing and closing are left to the normal path.
    g_stopRequested = 1;
}

const char kUsage[] =
    "usage: harvex-sim --dir DIR [options]\n"
    "Writes CSV log lines like a watched product: appends to DIR/LOG, and renames LOG to\n"
    "PREFIX000001.log, PREFIX000002.log, ... every --rotate-every lines.\n"
    "  --dir DIR             log folder (created when missing)\n"
    "  --log NAME            file being written (default current.log)\n"
    "  --prefix TEXT         finished file names start with TEXT (default fw_)\n"
    "  --tag TEXT            line ids are TEXT-00000001, ... (default A)\n"
    "  --first N             sequence number of the first line (default 1)\n"
    "  --lines N             stop after N lines in all, prefill included (default 0: no limit)\n"
    "  --rate N              lines per second after the prefill (default 1000; 0: as fast as\n"
    "                        possible, then --lines or --duration is required)\n"
    "  --rotate-every N      rename the file after every N lines (default 0: never)\n"
    "  --duration SECONDS    stop after that time (default 0: no limit)\n"
    "  --prefill N           write N lines at once before the timed writing (default 0)\n"
    "  --line-bytes N        line length including its line end (default 200)\n"
    "  --fields N            fields per line, at least 3; the collector needs 14 (default 20)\n"
    "  --crlf                end lines with CR LF\n"
    "  --verbose             list the folder's files at the end\n"
    "  --help                show this text\n"
    "SIGTERM and SIGINT stop it cleanly. At the end it prints \"written N\".\n";

// options goes to the simulator, while the other members steer the loops here. Zero means no limit
// for lines and duration, no renaming for rotateEvery, and full speed for rate.
struct Settings
{
    ProductSimulatorOptions options;
    std::uint64_t lines = 0;
    double rate = 1000;
    std::uint64_t rotateEvery = 0;
    double duration = 0;
    std::uint64_t prefill = 0;
    bool verbose = false;
};

bool ParseUnsigned(const char* text, std::uint64_t& value)
{
    // strtoull would skip blanks and accept a sign, turning -1 into a huge number without an
    // error, so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise look
    // like a new one. The test of end refuses trailing text, as in "10k".
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = parsed;
    return true;
}

bool ParseSeconds(const char* text, double& value)
{
    // Empty text has to be refused here: strtod would return 0 with end at the terminator, which
    // passes the test below.
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    // Written as a negated comparison so that NaN is refused along with negative numbers.
    // ParseArguments uses this for --rate too, so fractions such as 0.5 are valid there.
    if (*end != '\0' || !(parsed >= 0))
        return false;
    value = parsed;
    return true;
}

// Returns 0 to run, 1 after --help, 2 on a bad command line (with a message on stderr).
int ParseArguments(int argc, char** argv, Settings& settings)
{
    ProductSimulatorOptions& options = settings.options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // Null when the option is the last word. Each branch that takes a value refuses null,
        // which leads to the "needs a valid value" message.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::uint64_t number = 0;
        bool ok = true;
        bool takesValue = true;
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 1;
        }
        else if (arg == "--verbose")
        {
            settings.verbose = true;
            takesValue = false;
        }
        else if (arg == "--crlf")
        {
            options.crlf = true;
            takesValue = false;
        }
        else if (arg == "--dir" || arg == "--log" || arg == "--prefix" || arg == "--tag")
        {
            ok = value != nullptr && *value != '\0';
            if (ok)
            {
                std::string& target = arg == "--dir"      ? options.logDirectory
                                      : arg == "--log"    ? options.logName
                                      : arg == "--prefix" ? options.finishedPrefix
                                                          : options.tag;
                target = value;
            }
        }
        else if (arg == "--rate" || arg == "--duration")
        {
            ok = ParseSeconds(value, arg == "--rate" ? settings.rate : settings.duration);
        }
        else if (arg == "--lines" || arg == "--rotate-every" || arg == "--prefill" || arg == "--first")
        {
            ok = ParseUnsigned(value, number);
            if (ok)
            {
                (arg == "--lines"          ? settings.lines
                 : arg == "--rotate-every" ? settings.rotateEvery
                 : arg == "--prefill"      ? settings.prefill
                                           : options.firstSequence) = number;
            }
        }
        else if (arg == "--line-bytes" || arg == "--fields")
        {
            // The limit of 1073741824 keeps the cast to unsigned below from losing bits.
            ok = ParseUnsigned(value, number) && number <= 1u << 30;
            if (ok)
                (arg == "--fields" ? options.fields : options.lineBytes) = static_cast<unsigned>(number);
        }
        else
        {
            std::fprintf(stderr, "harvex-sim: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (!ok)
        {
            std::fprintf(stderr, "harvex-sim: %s needs a valid value\n", arg.c_str());
            return 2;
        }
        // Steps over the value just used, so that it is not read as the next option.
        if (takesValue)
            ++i;
    }
    if (options.logDirectory.empty())
    {
        std::fprintf(stderr, "harvex-sim: --dir is required\n%s", kUsage);
        return 2;
    }
    // With no pause between batches and no limit, only a signal would end the run.
    if (settings.rate == 0 && settings.lines == 0 && settings.duration == 0)
    {
        std::fprintf(stderr, "harvex-sim: --rate 0 needs --lines or --duration\n");
        return 2;
    }
    // Fewer quoted fields than asked when the line is too short to hold them.
    options.quotedFields = std::min(options.quotedFields, options.fields >= 3 ? options.fields - 3 : 0);
    return 0;
}

// Writes `count` lines, renaming the file each time it holds `rotateEvery` lines.
void WriteLines(CProductSimulator& product, std::uint64_t count, std::uint64_t rotateEvery,
                std::uint64_t& linesInFile)
{
    // linesInFile belongs to Run and carries over between calls, so a file can fill up across many
    // small calls. It stays below rotateEvery here, so each batch has at least one line. With
    // rotateEvery 300, linesInFile 250 and count 1000, the batches are 50, 300, 300, 300 and 50,
    // with a rename after each of the first four.
    while (count > 0 && !g_stopRequested)
    {
        // The cap bounds how much is written before the stop flag is looked at again.
        std::uint64_t batch = std::min<std::uint64_t>(count, 10000);
        if (rotateEvery > 0)
            batch = std::min(batch, rotateEvery - linesInFile);
        product.AppendLines(batch);
        count -= batch;
        linesInFile += batch;
        if (rotateEvery > 0 && linesInFile >= rotateEvery)
        {
            // Renames as soon as the file is full, not when the next line comes, so a run that
            // ends exactly on the boundary leaves its last lines under a finished name.
            product.Rotate();
            linesInFile = 0;
        }
    }
}

void ListFiles(const std::string& directory)
{
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(directory)))
        entries.push_back(entry);
    // directory_iterator gives entries in no particular order; sorting by name makes the listing
    // repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries)
    {
        // The error_code form keeps an unreadable size from throwing and ending the listing; such
        // an entry shows 0.
        std::error_code error;
        const auto size = entry.file_size(error);
        std::printf("  %s %llu\n", entry.path().filename().u8string().c_str(),
                    error ? 0ULL : static_cast<unsigned long long>(size));
    }
}

int Run(const Settings& settings)
{
    CProductSimulator product(settings.options);
    std::uint64_t linesInFile = 0;
    auto remaining = [&]() -> std::uint64_t
    {
        // The inner min keeps the unsigned subtraction from wrapping should the count ever pass
        // the limit.
        return settings.lines == 0 ? UINT64_MAX
                                   : settings.lines - std::min(settings.lines, product.LinesWritten());
    };

    WriteLines(product, std::min(settings.prefill, remaining()), settings.rotateEvery, linesInFile);

    using Clock = std::chrono::steady_clock;
    // The clock starts after the prefill, so the time the prefill took counts neither towards
    // --duration nor towards the rate.
    const Clock::time_point start = Clock::now();
    const std::uint64_t prefilled = product.LinesWritten();
    while (!g_stopRequested && remaining() > 0)
    {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (settings.duration > 0 && elapsed >= settings.duration)
            break;
        std::uint64_t due = 10000;
        if (settings.rate > 0)
        {
            // The target comes from the whole elapsed time, not from the last pause, so late
            // wake-ups are made up and rounding does not add up. With 5000 lines prefilled, rate
            // 1000 and 2.5 seconds gone, the target is 7500; if 7480 are written, 20 are due. At
            // low rates many passes find nothing due and write nothing.
            const auto target = prefilled + static_cast<std::uint64_t>(settings.rate * elapsed);
            due = target > product.LinesWritten() ? target - product.LinesWritten() : 0;
        }
        WriteLines(product, std::min(due, remaining()), settings.rotateEvery, linesInFile);
        // Small batches: a reader sees the file grow steadily, not in bursts.
        if (settings.rate > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::printf("written %llu\n", static_cast<unsigned long long>(product.LinesWritten()));
    if (settings.verbose)
        ListFiles(settings.options.logDirectory);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CUtf8Arguments arguments(argc, argv);
    // Replaced before parsing, since ListFiles reads the folder name as UTF-8.
    argc = arguments.Count();
    argv = arguments.Values();
    Settings settings;
    const int parsed = ParseArguments(argc, argv, settings);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;

    // Installed before Run, so a signal during a long prefill also ends in the normal way, with
    // the count printed and status 0.
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGINT, OnStopSignal);

    try
    {
        return Run(settings);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "harvex-sim: %s\n", error.what());
        return 1;
    }
}
