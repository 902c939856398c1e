// The single-instance guard without a window: the folder rule, the hand-over's shape and a second
// guard on the same folder.
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_folder.hpp"

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;

// The runtime folder and the temporary directory, where the fallback folder is made, are the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  const launcher::test::TempFolder temp_{"launcher-instance"};
  const fs::path root_ = temp_ / "runtime";
  const launcher::test::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
  const launcher::test::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  void SetUp() override { fs::create_directory(root_); }
};

TEST_F(SingleInstanceTest, RuntimeFolderIsUsedOnlyWhenNobodyElseCanEnterIt) {
  ::chmod(root_.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  EXPECT_EQ(instance_folder("launcher-test", root_ / "cache").value(), root_);

  ::chmod(root_.c_str(), 0777);
  const auto fallback = instance_folder("launcher-test", root_ / "cache").value();
  EXPECT_EQ(fallback, root_ / "cache" / "launcher-test");
  for (const auto& folder : {fallback, fallback.parent_path()}) {
    struct stat entry {};
    ASSERT_EQ(::lstat(folder.c_str(), &entry), 0);
    EXPECT_EQ(entry.st_mode & 0777, 0700u) << folder;
  }
}

// Another local user could make any name in the shared temporary folder before the launcher starts;
// the fallback lives in the user's own cache folder instead, so that cannot stop the start.
TEST_F(SingleInstanceTest, AFolderAnotherUserMadeInTheTemporaryFolderDoesNotStopTheStart) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string identifier = "launcher-test-" + std::to_string(::getpid());
  const auto taken = fs::temp_directory_path() / (identifier + "-" + std::to_string(::getuid()));
  ASSERT_TRUE(fs::create_directory(taken));
  ::chmod(taken.c_str(), 0777);
  if (::getuid() == 0) ::chown(taken.c_str(), 65534, 65534);  // as root the test can give it away

  const auto folder = instance_folder(identifier, root_ / "cache");
  fs::remove(taken);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, root_ / "cache" / identifier);
  const auto guard = SingleInstance::acquire(*folder, identifier, {{"a"}, "/"});
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_TRUE(*guard);
}

TEST_F(SingleInstanceTest, HandOverKeepsArgumentsAndRefusesOtherShapes) {
  const SecondStart start{{"launcher", "--x", "\xff"}, "/home/u"};
  const auto decoded = decode_handover(encode_handover(start));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->cwd, "/home/u");
  ASSERT_EQ(decoded->args.size(), 3u);
  EXPECT_EQ(decoded->args[1], "--x");
  for (const auto* text :
       {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}", "{\"args\":"}) {
    EXPECT_FALSE(decode_handover(text)) << text;
  }
}

TEST_F(SingleInstanceTest, SecondGuardOnTheSameFolderHandsOver) {
  auto first = SingleInstance::acquire(root_, "launcher-test", {{"a"}, "/"});
  ASSERT_TRUE(first && *first);
  auto second = SingleInstance::acquire(root_, "launcher-test", {{"b"}, "/"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace launcher::desktop
