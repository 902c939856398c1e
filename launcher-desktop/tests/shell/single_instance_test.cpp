// The single-instance guard without a window: the folder rule, the hand-over's shape and a second
// guard on the same folder.
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "launcher-instance-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(SingleInstanceTest, RuntimeFolderIsUsedOnlyWhenNobodyElseCanEnterIt) {
  ::chmod(root_.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  EXPECT_EQ(instance_folder("launcher-test").value(), root_);

  ::chmod(root_.c_str(), 0777);
  const auto fallback = instance_folder("launcher-test").value();
  EXPECT_NE(fallback, root_);
  struct stat entry {};
  ASSERT_EQ(::lstat(fallback.c_str(), &entry), 0);
  EXPECT_EQ(entry.st_mode & 0777, 0700u);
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
