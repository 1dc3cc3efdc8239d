/*
 * Decides whether reading of the log being written resumes at a saved cursor: one function picks
 * the cursor, the other checks the open file against it, and the earlierKey flag set by the first
 * chooses the kind of check in the second.
 */
#include "collect/WritingFileRule.h"

#include <Poco/String.h>

#include "collect/TailHash.h"

WritingCursor WritingCursorOf(const TaskStateValues& values, const std::string& logName)
{
    if (values.writing.present)
        return values.writing;
    WritingCursor writing;
    const LastCursor& cursor = values.cursor;
    if (cursor.present && Poco::icompare(cursor.name, logName) == 0)
    {
        writing.present = true;
        // Sends ContinuesWriting past both fingerprint checks to the size and legacy ones.
        writing.earlierKey = true;
        writing.position = cursor.position;
        writing.readTime = cursor.readTime;
        writing.readTimeKnown = cursor.hasReadTime;
        writing.fingerprint.identity = values.legacy.present ? values.legacy.identity : std::string();
    }
    return writing;
}

bool ContinuesWriting(CReadOnlyFile& file, std::uint64_t size, const WritingCursor& writing,
                      const LegacyFingerprint& legacy)
{
    if (!writing.earlierKey && writing.position == 0)
    {
        CReadOnlyFile::Status status;
        return file.GetStatus(status) && status.identity == writing.fingerprint.identity;
    }
    if (!writing.earlierKey)
        return MatchesAt(file, size, writing.fingerprint, writing.position);
    // A file shorter than the cursor cannot hold the text already read: position 500 fails at size
    // 499 and passes on at 500.
    if (size < writing.position)
        return false;
    if (!legacy.present)
        return true;
    CReadOnlyFile::Status status;
    // The tail is hashed only once the identity matches.
    return file.GetStatus(status) && status.identity == legacy.identity &&
           TailHashAt(file, writing.position) == legacy.tailHash;
}
