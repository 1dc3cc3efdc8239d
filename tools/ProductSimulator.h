#pragma once
// A stand-in for the watched product: it writes CSV log lines into one file of its log folder,
// renames that file to a finished name now and then, empties it, and deletes finished files,
// each on command. End-to-end tests and benchmarks drive it, and compare what it wrote with the
// records the channel received through the helpers at the end of this header.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

struct ProductSimulatorOptions
{
    std::string logDirectory;             // the product's log folder, e.g. <host>/log/fw
    std::string logName = "current.log";  // the file being written
    std::string finishedPrefix = "fw_";   // finished files: fw_000001.log, fw_000002.log, ...
    std::string finishedSuffix = ".log";  // (the names sort in rotation order)
    std::string tag = "A";                // tells products and tasks apart in line ids
    unsigned fields = 20;                 // comma-separated fields per line, at least 3
    unsigned quotedFields = 4;            // middle fields written "quoted", at most fields - 3
    unsigned lineBytes = 200;             // line length including its line end, when reachable
    bool crlf = false;                    // end lines with CR LF instead of LF
    std::uint64_t firstSequence = 1;      // sequence number of the first line written
    // Called after every write call, once its bytes are in the file (tests watch write bounds).
    std::function<void()> afterWrite;
};

class CAppendOnlyFile;

class CProductSimulator
{
public:
    // Checks the options and creates the log folder with its missing parents. Finished names
    // already in the folder are never reused. Throws std::invalid_argument for options that
    // cannot give a line (fewer than 3 fields, too many quoted fields, no log folder, empty
    // log name) and std::filesystem::filesystem_error when the folder cannot be created.
    explicit CProductSimulator(ProductSimulatorOptions options);

    // Appends `count` lines to the file being written, creating it when missing, in one or more
    // write calls of whole lines with at most `chunkBytes` bytes each (a single line longer than
    // that goes in one call of its own). Returns the sequence number of the first line written.
    // Throws std::system_error when the file cannot be opened or written.
    std::uint64_t AppendLines(std::uint64_t count, std::size_t chunkBytes = 64 * 1024);

    // Renames the file being written to the next finished name and returns that name (no
    // folder); the next AppendLines starts a new file. Returns empty text and does nothing when
    // there is no file being written. Throws std::system_error when the rename fails.
    std::string Rotate();

    // Empties the file being written, as a product restarting its log does. Lines already
    // written stay counted. Does nothing when there is no such file; throws std::system_error
    // when truncation fails.
    void Truncate();

    // Deletes a finished file of the log folder by name. Returns false when it was not there;
    // throws std::system_error when it is there but cannot be deleted.
    bool DeleteFinished(const std::string& name);

    // How many lines this object has appended so far (truncated ones included).
    std::uint64_t LinesWritten() const { return m_nLinesWritten; }

    // How many write calls this object has made so far.
    std::uint64_t WriteCalls() const { return m_nWriteCalls; }

    // The full path of the file being written.
    const std::string& CurrentPath() const { return m_strCurrentPath; }

    const ProductSimulatorOptions& Options() const { return m_objOptions; }

    // The id that opens a line: the tag, "-", and the sequence number with at least 8 digits,
    // e.g. "A-00000123".
    static std::string LineId(const std::string& tag, std::uint64_t sequence);

    // The exact text of the line with that sequence number, without its line end. Field 0 is the
    // line id, the middle fields look like a firewall log (time, addresses, ports, action words;
    // fields 1 to quotedFields are quoted, field 1 being a time with a blank), the field before
    // last pads the line to `lineBytes`, and the last field is never quoted. No field holds a
    // comma, and no quote stands anywhere but at the ends of a quoted field.
    std::string MakeLine(std::uint64_t sequence) const;

    // The line end this product writes.
    const char* LineEnd() const { return m_objOptions.crlf ? "\r\n" : "\n"; }

private:
    void WriteWholeLines(CAppendOnlyFile& file, std::uint64_t first, std::uint64_t count, std::size_t chunkBytes);
    std::string FinishedName(std::uint64_t number) const;

    ProductSimulatorOptions m_objOptions;
    std::string m_strCurrentPath;
    std::uint64_t m_nLinesWritten = 0;
    std::uint64_t m_nWriteCalls = 0;
    std::uint64_t m_nNextFinished = 1;
};

// Undoes percent-encoding; a "%" not followed by two hexadecimal digits stays as it is.
std::string PercentDecode(const std::string& text);

// The line id carried by a record: the field after the record type, decoded. This is the line's
// field 0 when the task uploads field 0 first (an Index that is empty or starts with 0).
// Returns empty text for a record without a field.
std::string RecordLineId(const std::string& record);

// Counts the line ids of a records file (one record per line, as the reference channel writes
// them): id -> how many records carry it. Lines without a "|" (empty ones among them) are
// skipped; a missing file gives an empty map.
std::map<std::string, unsigned> CountRecordIds(const std::string& recordsPath);
