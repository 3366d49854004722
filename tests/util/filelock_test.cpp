/*
 * Tests util::FileLock::TryAcquire with LockHolder, which tries the same lock file in another
 * process: a lock held here keeps the other out until Release, a lock held elsewhere gives a
 * FileLock reporting Busy rather than an error, and a path that cannot be opened gives a System
 * error.
 */
#include "util/filelock.hpp"

#include "support/lockholder.hpp"
#include "support/tempdir.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FileLockTest, HeldLockKeepsOtherProcessesOutUntilReleased) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx.lock");
  auto lock = util::FileLock::TryAcquire(path);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_FALSE(lock->Busy());
  {
    // Scoped so this holder is gone before Release.
    testsupport::LockHolder other(path, /*lock=*/true);
    EXPECT_FALSE(other.Ready());
  }
  ASSERT_TRUE(lock->Release());
  testsupport::LockHolder other(path, /*lock=*/true);
  EXPECT_TRUE(other.Ready());
}

TEST(FileLockTest, LockHeldElsewhereIsBusyNotAnError) {
  testsupport::TempDir dir;
  const std::string path = dir.File("rvx.lock");
  testsupport::LockHolder other(path, /*lock=*/true);
  ASSERT_TRUE(other.Ready());
  auto lock = util::FileLock::TryAcquire(path);
  ASSERT_TRUE(lock) << lock.error().Message();
  // Busy comes from a successful result: contention is not an error.
  EXPECT_TRUE(lock->Busy());
}

TEST(FileLockTest, UnopenableFileIsAnError) {
  testsupport::TempDir dir;
  auto lock = util::FileLock::TryAcquire(dir.File("missing/rvx.lock"));
  ASSERT_FALSE(lock);
  // The missing parent directory makes opening the lock file fail.
  EXPECT_TRUE(util::Is(lock.error(), util::Kind::System));
}

}  // namespace
