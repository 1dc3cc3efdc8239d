/*
 * Checks the three outcomes of acquiring the host lock: taken, held by another, and failed. They
 * are told apart by the return value together with the two output arguments: a refusal names the
 * holder's process id and leaves the error empty, while a failure sets an error and a holder of 0.
 */
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/HostLock.h"
#include "platform/WideFiles_win32.h"
#include "support/TestSupport.h"

using widefiles::Wide;

namespace {

// Locks on Windows belong to the handle: a second lock object of the same process stands for a
// second host.
TEST(HostLockWin32, ASecondHostLearnsWhoHoldsTheLock)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("harvex-host.lock");
    const std::string expectedPid = std::to_string(::GetCurrentProcessId());
    {
        // Both locks live in this inner scope, so the file is free again when the third one tries.
        CHostLock first;
        long holder = -1;
        std::string error;
        ASSERT_TRUE(first.Acquire(path, holder, error)) << error;
        EXPECT_EQ(widefiles::Read(Wide(path)), expectedPid + "\n");

        CHostLock second;
        EXPECT_FALSE(second.Acquire(path, holder, error));
        EXPECT_EQ(holder, static_cast<long>(::GetCurrentProcessId()));
        EXPECT_EQ(error, "");
        EXPECT_FALSE(::DeleteFileW(Wide(path).c_str())) << "the held lock file cannot be deleted";
    }
    CHostLock later;
    long holder = -1;
    std::string error;
    EXPECT_TRUE(later.Acquire(path, holder, error)) << "released with its holder: " << error;
}

TEST(HostLockWin32, ADirectoryInThePlaceOfTheLockFileIsAnError)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("harvex-host.lock");
    widefiles::MakeDirectory(Wide(path));
    CHostLock lock;
    long holder = -1;
    std::string error;
    EXPECT_FALSE(lock.Acquire(path, holder, error));
    // The variable started as -1, so 0 shows that the call itself wrote it.
    EXPECT_EQ(holder, 0);
    EXPECT_NE(error, "");
}

}  // namespace
