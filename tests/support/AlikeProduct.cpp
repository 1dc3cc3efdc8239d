/*
 * Generates log lines that can be rebuilt from their sequence number alone, so expected text needs
 * no stored copy. Append adds them to current.log, and Rotate renames that file to a numbered
 * name. Numbering continues across rotations. Counters are atomic for readers on other threads,
 * but Append and Rotate must not run concurrently.
 */
#include "support/AlikeProduct.h"

#include <cstdio>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/File.h>

#include "support/TestSupport.h"
#include "platform/AppendOnlyFile.h"

namespace testsupport {

CAlikeProduct::CAlikeProduct(std::string logDirectory, std::string finishedPrefix, std::string tag, LineShape shape)
    : m_strLogDirectory(std::move(logDirectory)),
      m_strFinishedPrefix(std::move(finishedPrefix)),
      m_strTag(std::move(tag)),
      m_eShape(shape)
{
    testsupport::MakeDirectories(m_strLogDirectory);
}

std::string CAlikeProduct::LineOf(std::uint64_t sequence) const
{
    char text[160];
    // With tag A, sequence 123 starts "A-00000123,974037,0123,123" in fixed width, and
    // "A-123,74010,x26" otherwise. Widths stay fixed up to sequence 99999999.
    if (m_eShape == LineShape::FixedWidth)
        std::snprintf(text, sizeof text, "%s-%08llu,%06llu,%04llu,%03llu,aaaa,bbbb,cccc,dddd,eeee,ffff,gggg,hhhh,iiii,OK",
                      m_strTag.c_str(), static_cast<unsigned long long>(sequence),
                      static_cast<unsigned long long>(sequence * 7919 % 1000000),
                      static_cast<unsigned long long>(sequence % 9973), static_cast<unsigned long long>(sequence % 251));
    else
        std::snprintf(text, sizeof text, "%s-%llu,%llu,x%llu,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13", m_strTag.c_str(),
                      static_cast<unsigned long long>(sequence), static_cast<unsigned long long>(sequence * 7919 % 100003),
                      static_cast<unsigned long long>(sequence % 97));
    return text;
}

void CAlikeProduct::Append(std::uint64_t count)
{
    std::string text;
    const std::uint64_t first = m_nWritten.load() + 1;
    for (std::uint64_t sequence = first; sequence < first + count; ++sequence)
        text += LineOf(sequence) + "\n";
    CAppendOnlyFile file(CurrentPath());
    file.Write(text.data(), text.size());
    file.Close();
    // Counted only after the close, so if writing throws, the next call starts again from the same
    // sequence number.
    m_nWritten += count;
}

std::string CAlikeProduct::Rotate()
{
    if (!Poco::File(CurrentPath()).exists())
        return std::string();
    // The first rotation gives 00001; five digits keep names in order when sorted, up to 99999.
    char number[16];
    std::snprintf(number, sizeof number, "%05u", m_nRotations.load() + 1);
    const std::string name = m_strFinishedPrefix + number + ".log";
    try
    {
        Poco::File(CurrentPath()).renameTo(m_strLogDirectory + "/" + name);
    }
    catch (const Poco::Exception& error)
    {
        throw std::runtime_error("rename " + CurrentPath() + ": " + error.displayText());
    }
    // A failed rename never gets here, so a retry uses the same number.
    ++m_nRotations;
    return name;
}

}  // namespace testsupport
