#include "e2e/EndToEnd.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include "platform/RegistryKey.h"

namespace e2e {

namespace {

// Enough of them to see what went wrong without drowning the report.
constexpr std::size_t MAX_PROBLEMS = 20;

void AddProblem(Delivery& delivery, const std::string& text)
{
    if (delivery.problems.size() < MAX_PROBLEMS)
        delivery.problems.push_back(text);
    else if (delivery.problems.size() == MAX_PROBLEMS)
        delivery.problems.push_back("...");
}

}  // namespace

std::string PolicyJson(const std::vector<TaskSetup>& tasks)
{
    Json::Value logs(Json::arrayValue);
    for (const TaskSetup& setup : tasks)
    {
        Json::Value task;
        task["ReportDataTyPe"] = setup.reportType;
        task["Enable"] = "1";
        task["FileName"] = setup.fileName;
        task["FilePath"] = "\\data\\" + setup.fileName + "\\";
        task["LogName"] = "current.log";
        task["Mobilesize"] = "1";
        task["RegistryLocation"] = "\\" + setup.fileName;
        task["SpliteStringRule"] = ",";
        task["Index"] = setup.index;
        task["Matchrule"] = setup.fileName + "_*.log";
        logs.append(task);
    }
    Json::Value content;
    content["Logs"] = logs;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, content);
}

void StartCollecting(testsupport::CHostUnderTest& host, const std::vector<TaskSetup>& tasks)
{
    host.SetBaseKeyDWord("lenc", 0);
    host.Start();
    host.DropPolicy(1, 1, PolicyJson(tasks));
}

std::string Delivery::Summary() const
{
    std::ostringstream out;
    out << "written " << written << ", delivered " << delivered << ", records " << records << ", duplicated "
        << duplicated << ", missing " << missing;
    for (const auto& file : duplicatedByFile)
        out << "\n  duplicated in " << file.first << ": " << file.second;
    for (const auto& file : rereadsByFile)
        out << "\n  read again from its start: " << file.first << " x" << file.second;
    for (const std::string& problem : problems)
        out << "\n  " << problem;
    return out.str();
}

CTrackedProduct::CTrackedProduct(const testsupport::CHostUnderTest& host, TaskSetup setup)
    : m_setup(std::move(setup)),
      m_strLogDirectory(host.file("log/" + m_setup.fileName)),
      m_product([&] {
          ProductSimulatorOptions options;
          options.logDirectory = m_strLogDirectory;
          options.finishedPrefix = m_setup.fileName + "_";
          options.tag = m_setup.tag;
          return options;
      }())
{
    m_vecFiles.push_back({"current.log", m_product.Options().firstSequence, 0});
}

void CTrackedProduct::Append(std::uint64_t count)
{
    m_product.AppendLines(count);
    m_vecFiles.back().count += count;
    m_nLastWriteSeconds = LastWriteSeconds(CurrentPath());
}

bool CTrackedProduct::AppendInLaterSecond(std::uint64_t count)
{
    const std::int64_t before = m_nLastWriteSeconds;
    if (before >= 0)
    {
        // A margin past the turn of the second: file times come from a clock that lags the
        // system clock by up to a tick.
        testsupport::WaitFor(
            [&] {
                timespec now{};
                ::clock_gettime(CLOCK_REALTIME, &now);
                return now.tv_sec > before + 1 || (now.tv_sec == before + 1 && now.tv_nsec >= 50000000);
            },
            std::chrono::seconds(5));
    }
    Append(count);
    return before < 0 || m_nLastWriteSeconds > before;
}

std::string CTrackedProduct::Rotate()
{
    const std::string name = m_product.Rotate();
    if (!name.empty())
    {
        m_vecFiles.back().name = name;
        m_vecFiles.push_back({"current.log", m_product.Options().firstSequence + Written(), 0});
    }
    return name;
}

std::vector<std::string> CTrackedProduct::FileNames() const
{
    std::vector<std::string> names;
    for (const FileRange& file : m_vecFiles)
    {
        if (file.count > 0)
            names.push_back(file.name);
    }
    return names;
}

std::string CTrackedProduct::LastId() const
{
    if (Written() == 0)
        return std::string();
    return CProductSimulator::LineId(m_setup.tag, m_product.Options().firstSequence + Written() - 1);
}

const CTrackedProduct::FileRange* CTrackedProduct::FileOf(std::uint64_t sequence) const
{
    for (const FileRange& file : m_vecFiles)
    {
        if (sequence >= file.first && sequence < file.first + file.count)
            return &file;
    }
    return nullptr;
}

bool CTrackedProduct::SequenceOf(const std::string& id, std::uint64_t& sequence) const
{
    const std::string head = m_setup.tag + "-";
    if (id.compare(0, head.size(), head) != 0 || id.size() == head.size())
        return false;
    const std::string digits = id.substr(head.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    sequence = std::strtoull(digits.c_str(), nullptr, 10);
    return FileOf(sequence) != nullptr;
}

Delivery CTrackedProduct::Check(const std::vector<std::string>& recordLines) const
{
    Delivery delivery;
    delivery.written = Written();
    const std::string typeHead = m_setup.reportType + "|";

    std::map<std::uint64_t, unsigned> copies;
    std::map<const FileRange*, std::uint64_t> lastInFile;
    for (const std::string& record : recordLines)
    {
        if (record.compare(0, typeHead.size(), typeHead) != 0)
            continue;
        ++delivery.records;
        const std::string id = RecordLineId(record);
        std::uint64_t sequence = 0;
        if (!SequenceOf(id, sequence))
        {
            AddProblem(delivery, "record of no written line: " + record.substr(0, 80));
            continue;
        }
        if (record != testsupport::ExpectedRecord(m_setup.reportType, m_product.MakeLine(sequence), m_setup.index))
            AddProblem(delivery, "record differs from its line " + id + ": " + record.substr(0, 80));
        ++copies[sequence];

        // Within a file each record follows the one before, or the file starts over.
        const FileRange* file = FileOf(sequence);
        const auto last = lastInFile.find(file);
        if (last == lastInFile.end())
        {
            if (sequence != file->first)
                AddProblem(delivery, file->name + " begins at " + id);
        }
        else if (sequence == file->first)
        {
            ++delivery.rereadsByFile[file->name];
        }
        else if (sequence != last->second + 1)
        {
            AddProblem(delivery, "in " + file->name + ": " + id + " after " +
                                     CProductSimulator::LineId(m_setup.tag, last->second));
        }
        lastInFile[file] = sequence;
    }

    for (const auto& entry : copies)
    {
        ++delivery.delivered;
        if (entry.second > 1)
        {
            delivery.duplicated += entry.second - 1;
            delivery.duplicatedByFile[FileOf(entry.first)->name] += entry.second - 1;
        }
    }
    delivery.missing = delivery.written - delivery.delivered;
    return delivery;
}

bool CTrackedProduct::AllDelivered(const std::string& recordsPath) const
{
    const std::map<std::string, unsigned> counts = CountRecordIds(recordsPath);
    const std::uint64_t first = m_product.Options().firstSequence;
    for (std::uint64_t sequence = first; sequence < first + Written(); ++sequence)
    {
        if (counts.find(CProductSimulator::LineId(m_setup.tag, sequence)) == counts.end())
            return false;
    }
    return true;
}

bool CTrackedProduct::CursorAtEnd(const testsupport::CHostUnderTest& host) const
{
    const std::int64_t size = FileBytes(CurrentPath());
    if (size < 0)
        return true;
    const CursorValues cursor = ReadCursorValues(host, std::string(BASE_KEY) + "\\" + m_setup.fileName);
    return cursor.hasCursor && cursor.filename == "current.log" && static_cast<std::int64_t>(cursor.pos) == size;
}

::testing::AssertionResult WaitDelivered(const testsupport::CHostUnderTest& host,
                                         const std::vector<const CTrackedProduct*>& products,
                                         std::chrono::milliseconds timeout)
{
    const std::string records = host.file("tavrix/out/records.log");
    std::int64_t checkedSize = -2;
    bool allRecords = false;
    const bool delivered = testsupport::WaitFor(
        [&] {
            // Parse again only when the channel wrote more.
            const std::int64_t size = FileBytes(records);
            if (!allRecords && size != checkedSize)
            {
                checkedSize = size;
                allRecords = std::all_of(products.begin(), products.end(), [&](const CTrackedProduct* product) {
                    return product->AllDelivered(records);
                });
            }
            // The records go out before the pass saves its cursor.
            return allRecords && std::all_of(products.begin(), products.end(), [&](const CTrackedProduct* product) {
                       return product->CursorAtEnd(host);
                   });
        },
        timeout);
    if (delivered)
        return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << (allRecords ? "every line delivered, but a cursor short of the end of its file"
                           : "not every line delivered")
            << " after " << timeout.count() << " ms";
    const std::vector<std::string> lines = host.RecordLines();
    for (const CTrackedProduct* product : products)
        failure << "\n" << product->Setup().reportType << ": " << product->Check(lines).Summary();
    const std::vector<std::string> log = host.LogLines();
    failure << "\nlast lines of the diagnostic log:";
    for (std::size_t i = log.size() > 15 ? log.size() - 15 : 0; i < log.size(); ++i)
        failure << "\n  " << log[i];
    return failure;
}

bool WaitNewestDelivered(const testsupport::CHostUnderTest& host, const CTrackedProduct& product,
                         std::chrono::milliseconds timeout)
{
    const std::string records = host.file("tavrix/out/records.log");
    const std::string newest = product.LastId();
    std::int64_t checkedSize = -2;
    return testsupport::WaitFor(
        [&] {
            const std::int64_t size = FileBytes(records);
            if (size == checkedSize)
                return false;
            checkedSize = size;
            return CountRecordIds(records).count(newest) > 0;
        },
        timeout);
}

std::string RotateNotingReadSecond(const testsupport::CHostUnderTest& host, CTrackedProduct& product,
                                   std::set<std::string>& readSecondFiles)
{
    const std::string name = product.Rotate();
    if (name.empty())
        return name;
    const CursorValues cursor =
        ReadCursorValues(host, std::string(BASE_KEY) + "\\" + product.Setup().fileName);
    const std::int64_t lastWrite = LastWriteSeconds(product.LogDirectory() + "/" + name);
    if (cursor.hasCursor && cursor.hasReadTime && cursor.filename == "current.log" && lastWrite >= 0 &&
        cursor.readTime == CoarseTimestamp(lastWrite))
        readSecondFiles.insert(name);
    return name;
}

void ExpectDesignedDelivery(const Delivery& delivery, const CTrackedProduct& product,
                            const std::set<std::string>& readSecondFiles)
{
    EXPECT_EQ(delivery.missing, 0u) << delivery.Summary();
    EXPECT_TRUE(delivery.problems.empty()) << delivery.Summary();
    for (const std::string& file : product.FileNames())
    {
        SCOPED_TRACE(product.Setup().tag + " " + file);
        const auto rereads = delivery.rereadsByFile.find(file);
        const std::uint64_t rereadCount = rereads == delivery.rereadsByFile.end() ? 0 : rereads->second;
        EXPECT_LE(rereadCount, readSecondFiles.count(file)) << delivery.Summary();
        if (readSecondFiles.count(file) == 0)
        {
            EXPECT_EQ(delivery.duplicatedByFile.count(file), 0u) << delivery.Summary();
        }
    }
}

void ReportFigures(const std::string& label, const Delivery& delivery)
{
    std::cout << "[ figures  ] " << label << ": lines written " << delivery.written << ", delivered "
              << delivery.delivered << ", duplicated " << delivery.duplicated << ", missing " << delivery.missing
              << std::endl;
    ::testing::Test::RecordProperty(label + ".written", std::to_string(delivery.written));
    ::testing::Test::RecordProperty(label + ".delivered", std::to_string(delivery.delivered));
    ::testing::Test::RecordProperty(label + ".duplicated", std::to_string(delivery.duplicated));
    ::testing::Test::RecordProperty(label + ".missing", std::to_string(delivery.missing));
}

CursorValues ReadCursorValues(const testsupport::CHostUnderTest& host, const std::string& fullKeyName)
{
    const std::string previous = RegistryStorePath();
    SetRegistryStorePath(host.file("registry.db"));
    CursorValues values;
    try
    {
        RegistryKey key(fullKeyName, true);
        values.hasCursor = key.exists("filename") && key.exists("pos");
        if (values.hasCursor)
        {
            values.filename = key.getString("filename");
            values.pos = static_cast<std::uint32_t>(key.getInt("pos"));
        }
        values.hasReadTime = key.exists("readtime");
        if (values.hasReadTime)
            values.readTime = key.getInt("readtime");
        values.hasModified = key.exists("modified");
        if (values.hasModified)
            values.modified = key.getInt("modified");
    }
    catch (...)
    {
        SetRegistryStorePath(previous);
        throw;
    }
    SetRegistryStorePath(previous);
    return values;
}

std::int64_t LastWriteSeconds(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_mtime);
}

std::int64_t FileBytes(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<std::int64_t>(info.st_size);
}

std::vector<std::string> FilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    {
        if (entry.is_regular_file())
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace e2e
