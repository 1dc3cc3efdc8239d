#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// A file opened to append, as a product opens its log: created when missing, never inherited by
// a child process, and (where the system asks) shared for reading, writing, renaming and
// deleting, so that a reader or a rotation is never held up by it. Paths are UTF-8. Failures
// throw std::system_error naming the path.
class CAppendOnlyFile
{
public:
    explicit CAppendOnlyFile(const std::string& path);
    ~CAppendOnlyFile();
    CAppendOnlyFile(const CAppendOnlyFile&) = delete;
    CAppendOnlyFile& operator=(const CAppendOnlyFile&) = delete;

    // Appends all `size` bytes (several system writes when the system takes fewer at once).
    void Write(const char* data, std::size_t size);
    // Closes the file; a failure to do so throws. Later calls do nothing.
    void Close();

private:
    std::string m_strPath;
    std::intptr_t m_nHandle;
};
