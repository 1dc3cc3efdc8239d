// The spool part of CRecordSink: rotation by size, the total bound, and what someone else does
// to the files.
#include <algorithm>
#include <vector>

#include "channel/RecordSink.h"
#include "platform/ChannelFile.h"

namespace {

std::uint64_t SizeOf(const std::string& path, bool& present)
{
    // A file that cannot be opened counts as not present, while one that opens but hides its size
    // is present with size 0, so the caller can skip the first and still list the second.
    CChannelFile file;
    std::uint64_t size = 0;
    present = file.Open(path, CChannelFile::Access::Read) == CChannelFile::OpenResult::Opened;
    if (present && !file.Size(size))
        size = 0;
    return size;
}

// The records of a file about to be dropped, for the count.
std::uint64_t CountLines(const std::string& path)
{
    CChannelFile file;
    if (file.Open(path, CChannelFile::Access::Read) != CChannelFile::OpenResult::Opened)
        return 0;
    std::vector<char> block(256 * 1024);
    std::uint64_t lines = 0;
    std::uint64_t at = 0;
    // A read error ends the loop just as the end of the file does, so the count then covers only
    // the blocks read up to there.
    for (std::ptrdiff_t got; (got = file.ReadAt(at, block.data(), block.size())) > 0; at += static_cast<std::uint64_t>(got))
        lines += static_cast<std::uint64_t>(std::count(block.data(), block.data() + got, '\n'));
    return lines;
}

// Picks the largest unit that divides the size exactly, so nothing is rounded: 67108864 gives "64
// MiB", 1572864 gives "1536 KiB", and 1536 stays "1536 bytes".
std::string SizeText(std::uint64_t bytes)
{
    if (bytes % (std::uint64_t(1) << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes % (std::uint64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes % (std::uint64_t(1) << 10) == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

void CRecordSink::SetSpool(const SpoolSettings& settings, CSpoolState* state)
{
    std::lock_guard<std::mutex> lock(m_mtxWrite);
    if (m_eMode == Mode::Counted || state == nullptr)
        return;
    m_bSpool = true;
    m_objSpool = settings;
    m_pSpoolState = state;
    m_bScanned = false;
}

// The rotated files and their sizes as they are now, and the number of the open file.
void CRecordSink::ScanSpool()
{
    const SpoolListing listing = ListSpool(m_strPath);
    m_vecRotated.clear();
    m_nRotatedBytes = 0;
    for (const std::uint64_t number : listing.rotated)
    {
        bool present = false;
        const std::uint64_t size = SizeOf(RotatedSpoolPath(m_strPath, number), present);
        if (!present)
            continue;
        m_vecRotated.emplace_back(number, size);
        m_nRotatedBytes += size;
    }
    m_nActiveNumber = listing.active;
    m_nActiveSize = ActiveEnd();
    m_bScanned = true;
}

void CRecordSink::CloseActive()
{
    if (m_eMode == Mode::Mapped)
    {
        CloseMapped();
        return;
    }
    m_objFile.Close();
    m_bOpen.store(false, std::memory_order_release);
}

std::uint64_t CRecordSink::ActiveEnd() const
{
    if (m_eMode == Mode::Mapped)
        return m_bOpen.load(std::memory_order_relaxed) ? m_nCommitted : m_nActiveSize;
    std::uint64_t size = 0;
    return m_objFile.Size(size) ? size : m_nActiveSize;
}

// Someone else may have renamed or deleted the file: lines would go on into a file nobody
// reads under this name.
bool CRecordSink::CheckSpoolFile(std::string& failure)
{
    if (m_objFile.IdentityAt(m_strPath) == CChannelFile::Identity::Other)
    {
        CloseActive();
        Report(m_strPath + " was renamed or deleted by someone else; records go on into a new " + m_strPath);
        if (!OpenActive(failure))
            return false;
    }
    ScanSpool();
    return true;
}

bool CRecordSink::Rotate(std::string& failure)
{
    // Someone else's rename or delete first: what is open is no longer records.log.
    if (m_objFile.IdentityAt(m_strPath) == CChannelFile::Identity::Other)
        return CheckSpoolFile(failure);
    // Never over a file of that name: someone may have put one there.
    const SpoolListing listing = ListSpool(m_strPath);
    const std::uint64_t number = std::max(m_nActiveNumber, listing.active);
    const std::string rotated = RotatedSpoolPath(m_strPath, number);
    CloseActive();
    const bool renamed = !ChannelPathExists(rotated) && ReplaceChannelFile(m_strPath, rotated);
    if (!renamed)
    {
        // Records go on into the same file, past its size, rather than being refused.
        if (!m_bRotateFailed)
            Report("cannot rotate " + m_strPath + " to " + rotated + ": " + LastFileErrorText() +
                   "; records go on into it");
        m_bRotateFailed = true;
        if (!OpenActive(failure))
            return false;
        m_nActiveSize = ActiveEnd();
        return true;
    }
    m_bRotateFailed = false;
    std::string sequenceFailure;
    if (!SaveSpoolSequence(m_strPath, number + 1, sequenceFailure))
        Report("cannot save " + SpoolSequencePath(m_strPath) + ": " + sequenceFailure);
    m_vecRotated.emplace_back(number, m_nActiveSize);
    m_nRotatedBytes += m_nActiveSize;
    m_nActiveNumber = number + 1;
    m_nActiveSize = 0;
    m_pSpoolState->rotations.fetch_add(1, std::memory_order_relaxed);
    if (!OpenActive(failure))
        return false;
    m_nActiveSize = ActiveEnd();
    return true;
}

bool CRecordSink::RemoveOldest(bool forwarded, std::string& failure)
{
    // The caller has checked that the list is not empty; front() has no meaning otherwise.
    const auto oldest = m_vecRotated.front();
    const std::string path = RotatedSpoolPath(m_strPath, oldest.first);
    // Counted before the removal, since afterwards there is nothing left to read.
    const std::uint64_t records = forwarded ? 0 : CountLines(path);
    // A file that is already gone counts as removed; treating it as a failure would refuse lines
    // over room that is in fact free.
    if (!RemoveChannelFile(path) && ChannelPathExists(path))
    {
        failure = "cannot remove " + path + " to keep the spool within " + SizeText(m_objSpool.totalSize) + ": " +
                  LastFileErrorText();
        return false;
    }
    m_vecRotated.erase(m_vecRotated.begin());
    // The min keeps the unsigned sum from wrapping below zero.
    m_nRotatedBytes -= std::min(m_nRotatedBytes, oldest.second);
    if (forwarded)
    {
        m_pSpoolState->removedFiles.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    m_pSpoolState->droppedFiles.fetch_add(1, std::memory_order_relaxed);
    m_pSpoolState->droppedRecords.fetch_add(records, std::memory_order_relaxed);
    m_pSpoolState->droppedBytes.fetch_add(oldest.second, std::memory_order_relaxed);
    Report("dropped " + path + " with " + std::to_string(records) + " records not yet forwarded: the spool reached " +
           SizeText(m_objSpool.totalSize) + " (\"when_full\": \"drop_oldest\")");
    return true;
}

// Makes room for a line of `bytes`: rotation first, then the bound.
bool CRecordSink::KeepSpoolFor(std::uint64_t bytes, std::string& failure)
{
    if (m_nActiveSize > 0 && m_nActiveSize + bytes > m_objSpool.fileSize && !Rotate(failure))
        return false;
    while (m_nRotatedBytes + m_nActiveSize + bytes > m_objSpool.totalSize)
    {
        if (m_vecRotated.empty())
        {
            failure = "the record does not fit in the spool's total of " + SizeText(m_objSpool.totalSize);
            return false;
        }
        const bool forwarded = m_vecRotated.front().first < m_pSpoolState->forwardedBelow.load(std::memory_order_relaxed);
        if (!forwarded && m_objSpool.whenFull == SpoolSettings::WhenFull::Block)
        {
            failure = "the spool holds its total of " + SizeText(m_objSpool.totalSize) + " and its oldest file, " +
                      RotatedSpoolPath(m_strPath, m_vecRotated.front().first) + ", is not forwarded yet";
            return false;
        }
        if (!RemoveOldest(forwarded, failure))
            return false;
    }
    return true;
}

void CRecordSink::NoteWrittenEnd(std::uint64_t bytes)
{
    const std::uint64_t expected = m_nActiveSize + bytes;
    // With 1000 bytes known and a line of 100, the end should be 1100; an end at 400 means the
    // file had been cut to 300 before the line went in. A negative m_nEndAfter means the end is
    // not known, and nothing can be concluded.
    if (m_nEndAfter >= 0 && static_cast<std::uint64_t>(m_nEndAfter) < expected)
        Report(m_strPath + " was cut short by someone else (to " + std::to_string(static_cast<std::uint64_t>(m_nEndAfter) - bytes) +
               " bytes from " + std::to_string(m_nActiveSize) + "); records go on at its end");
    // Takes the real end even when it lies past the expected one, so the size does not drift from
    // the file.
    m_nActiveSize = m_nEndAfter >= 0 ? static_cast<std::uint64_t>(m_nEndAfter) : expected;
}
