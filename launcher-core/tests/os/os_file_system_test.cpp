/*
 * Checks the file lock, the free space query and the lookup of the running program against the
 * real system. Failures are compared with std::errc values.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "os/disk_space.hpp"
#include "os/file_lock.hpp"
#include "os/self_exe.hpp"
#include "support/temp_folder.hpp"

using namespace launcher::os;
using launcher::managed_path::OpenFile;

namespace {
// Every call opens the file anew, so two locks on one path come from separate open files, not from
// copies of one descriptor.
OpenFile open_lock_file(const std::filesystem::path& path) {
  return OpenFile(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}
}  // namespace

TEST(FileLock, SecondLockOnTheSameFileIsRefusedEvenInThisProcess) {
  const launcher::test::TempFolder folder("file-lock");
  const auto path = folder / "first.lock";
  auto first = FileLock::try_lock_exclusive(open_lock_file(path));
  ASSERT_TRUE(first) << first.error().message();

  auto second = FileLock::try_lock_exclusive(open_lock_file(path));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::operation_would_block);

  *first = FileLock::try_lock_exclusive(open_lock_file(folder / "other.lock")).value();
  // Assigning the lock on other.lock to `first` gave up its hold on first.lock, so a new attempt
  // succeeds.
  EXPECT_TRUE(FileLock::try_lock_exclusive(open_lock_file(path))) << "free once the holder is dropped";
}

TEST(FileLock, BadDescriptorIsAnError) {
  EXPECT_EQ(FileLock::try_lock_exclusive(OpenFile()).error(), std::errc::bad_file_descriptor);
}

TEST(DiskSpace, MeasuresAnExistingFolderAndRefusesAMissingOne) {
  auto space = available_space(testing::TempDir());
  ASSERT_TRUE(space);
  EXPECT_GT(*space, 0u);
  EXPECT_EQ(available_space("/nonexistent/folder").error(), std::errc::no_such_file_or_directory);
}

TEST(SelfExe, NamesThisTestProgram) {
  auto path = self_exe_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // Compares the files themselves, not the spelling of their paths.
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}
