#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace testsupport {

// How the lines of a CAlikeProduct look. Both make every line end in the same bytes, as many
// products' lines do, so that the bytes before a position tell one file from another poorly.
enum class LineShape
{
    CommonTail,  // 14 fields, the last ten fixed (",f4,f5,...,f13"), the first ones of varying width
    FixedWidth,  // 14 fields of fixed width: every line of the same length
};

// A product whose lines end alike, written from any one thread: field 0 is the line id
// "<tag>-<sequence>" (sequences from 1), finished files are <prefix>NNNNN.log.
class CAlikeProduct
{
public:
    CAlikeProduct(std::string logDirectory, std::string finishedPrefix, std::string tag, LineShape shape);

    // The text of a line, without its line end.
    std::string LineOf(std::uint64_t sequence) const;
    // Appends `count` lines to current.log in one write; throws std::system_error on failure.
    void Append(std::uint64_t count);
    // Renames current.log to the next finished name and returns that name; empty when there is
    // no current.log. Throws std::system_error when the rename fails.
    std::string Rotate();

    std::uint64_t Written() const { return m_nWritten.load(); }
    unsigned Rotations() const { return m_nRotations.load(); }
    std::string CurrentPath() const { return m_strLogDirectory + "/current.log"; }
    const std::string& Tag() const { return m_strTag; }

private:
    std::string m_strLogDirectory;
    std::string m_strFinishedPrefix;
    std::string m_strTag;
    LineShape m_eShape;
    std::atomic<std::uint64_t> m_nWritten{0};
    std::atomic<unsigned> m_nRotations{0};
};

}  // namespace testsupport
