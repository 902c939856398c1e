/*
 * Runs the calls that open, create and tighten files and folders against a real directory tree.
 * The fixture builds a root and an outside directory joined by links, and after each test compares
 * the names found outside with those recorded at set-up. Many tests walk a table of paths and
 * expected error codes, reduced to text by one helper in which success is the empty string. Rows
 * of a table share one tree, so the checks after it look for anything a refused call left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "os/managed_path.hpp"
#include "support/file_modes.hpp"
#include "support/temp_folder.hpp"

namespace launcher::managed_path {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kUnsafe = "UNSAFE_MANAGED_PATH";
constexpr const char* kFilesystem = "FILESYSTEM_ERROR";
constexpr const char* kInvalid = "INVALID_INSTALLATION_PATH";

template <class T>
std::string code_of(const Result<T>& result) {
  // Success becomes empty text, so one table column covers both outcomes. Returning std::string
  // also makes EXPECT_EQ compare characters with the const char* constants, not pointers.
  return result ? "" : result.error().code;
}

struct PathCase {
  fs::path path;
  const char* code;  // empty when the operation succeeds
};

struct RootCase {
  fs::path root;
  std::string relative;
  const char* code;
};

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names are relative to `dir`. The iterator does not descend into linked directories by default,
// so links are listed but not followed.
std::set<std::string> entries_below(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.insert(entry.path().lexically_relative(dir));
  return names;
}

// A data root beside a directory it must never reach, with every kind of entry a hostile or careless
// program could leave inside it.
class ManagedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "dir");
    fs::create_directories(outside / "dir");
    write_text(root / "file", "kept");
    write_text(outside / "secret", "outside");
    fs::create_symlink(root / "file", root / "link-to-file");
    fs::create_symlink(root / "dir", root / "link-to-dir");
    fs::create_symlink(outside, root / "escape");
    // The target is never made, so a call that followed this link to create something would show
    // up as base/missing.
    fs::create_symlink(base / "missing", root / "dangling");
    // Gives the outside file a second name, so it looks like a plain file inside the root but has
    // a link count of 2.
    fs::create_hard_link(outside / "secret", root / "hard-link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    fs::create_symlink(root, base / "linked-root");
    // Must come after everything above that adds to `outside`, since TearDown compares against
    // this snapshot.
    outside_before = entries_below(outside);
  }

  void TearDown() override {
    EXPECT_EQ(entries_below(outside), outside_before) << "an operation reached outside the root";
  }

  // Members are initialised in declaration order: `base` needs temp_, and `root` and `outside`
  // need `base`.
  const test::TempFolder temp_{"managed-path"};
  const fs::path base = temp_.path(), root = base / "root", outside = base / "outside";
  std::set<std::string> outside_before;
};

TEST_F(ManagedPath, OpenRegularFileRefusesEverythingButAPlainFile) {
  // The last path has a zero byte after the name of a real file. A C call would stop reading there
  // and open root/file, so success would mean the rest of the name was silently dropped.
  const PathCase cases[] = {
      {root / "file", ""},          {root / "missing", kFilesystem},
      {root / "dir", kUnsafe},      {root / "link-to-file", kUnsafe},
      {root / "dangling", kUnsafe}, {root / "hard-link", kUnsafe},
      {root / "fifo", kUnsafe},  // would block forever if it were opened for reading
      {"/dev/null", kUnsafe},       {fs::path((root / "file").native() + "\0.other"s), kFilesystem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(open_regular_file(c.path, false)), c.code) << c.path;
    EXPECT_EQ(code_of(open_regular_file(c.path, true)), c.code) << c.path;
  }
}

TEST_F(ManagedPath, OpenRegularFileRefusesASocket) {
  const fs::path path = root / "socket";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroed struct and the size less one keep a final zero byte.
  path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
  // Binding is what creates the socket's entry in the root.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(code_of(open_regular_file(path, false)), kUnsafe);
  ::close(fd);
  // Closing a bound socket leaves its name on disk, so it is removed separately.
  fs::remove(path);
}

TEST_F(ManagedPath, UnderARootNoDirectoryOnTheWayMayBeALink) {
  write_text(root / "dir" / "inner", "inner");
  // A link or a plain file used as a directory is unsafe, while a missing part is an ordinary
  // filesystem error. "dir/../file" would resolve to a real file but is refused for its "..". The
  // root itself must not be a link either, and its trailing slash, which makes the system follow a
  // link, must not hide that.
  const RootCase cases[] = {
      {root, "dir/inner", ""},
      {root, "file", ""},
      {root, "link-to-dir/inner", kUnsafe},
      {root, "escape/secret", kUnsafe},
      {root, "file/inner", kUnsafe},
      {root, "missing/inner", kFilesystem},
      {root, "dir/missing", kFilesystem},
      {root, "dir/../file", kInvalid},
      {base / "linked-root", "file", kUnsafe},
      {base / "linked-root/", "file", kUnsafe},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(open_regular_file(c.root, c.relative, false)), c.code) << c.relative;
}

TEST_F(ManagedPath, HardLinkedFileOpensOnceItsSecondNameIsGone) {
  EXPECT_EQ(code_of(open_regular_file(root / "hard-link", false)), kUnsafe);
  // Removing the outside name drops the link count from 2 to 1, and the same path then opens.
  fs::remove(outside / "secret");
  // Keeps the snapshot in step with the deliberate removal, or TearDown would fail.
  outside_before.erase("secret");
  EXPECT_EQ(code_of(open_regular_file(root / "hard-link", false)), "");
}

TEST_F(ManagedPath, WriteFlagDecidesWhatTheHandleMayDo) {
  Result<OpenFile> reader = open_regular_file(root / "file", false);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(::write(reader->fd(), "x", 1), -1);
  EXPECT_EQ(::fcntl(reader->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(reader->fd(), F_GETFD) & FD_CLOEXEC, 0);

  Result<OpenFile> writer = open_regular_file(root / "file", true);
  ASSERT_TRUE(writer.has_value());
  // Replaces one byte at offset 0, so "kept" turns into "Kept"; the surviving "ept" shows that
  // opening for writing does not truncate.
  EXPECT_EQ(::pwrite(writer->fd(), "K", 1, 0), 1);
  char first = 0;
  EXPECT_EQ(::pread(writer->fd(), &first, 1, 0), 1);
  EXPECT_EQ(first, 'K');
  // Other openers keep full access meanwhile.
  EXPECT_EQ(read_text(root / "file"), "Kept");
  EXPECT_TRUE(fs::remove(root / "file"));
}

TEST_F(ManagedPath, EnsureDirAcceptsOnlyARealDirectory) {
  // Only the last folder may be created: "missing/child" fails because its parent is absent.
  // "dir/x/.." succeeds although dir/x does not exist, where a plain system lookup would stop at
  // the missing x.
  const PathCase cases[] = {
      {root / "dir", ""},
      {root / "new", ""},
      {root / "file", kUnsafe},
      {root / "link-to-dir", kUnsafe},
      {root / "escape", kUnsafe},
      {root / "dangling", kUnsafe},
      {root / "fifo", kUnsafe},
      {root / "link-to-dir/", kUnsafe},  // a trailing "/" or "." must not make the link followed
      {root / "link-to-dir/.", kUnsafe},
      {root / "dir/x/..", ""},
      {root / "missing" / "child", kFilesystem},
      {fs::path((root / "dir").native() + "\0x"s), kFilesystem},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(ensure_dir(c.path)), c.code) << c.path;
  // symlink_status does not follow links, so this holds only for a real directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "new")));
  EXPECT_FALSE(fs::exists(base / "missing"));
}

TEST_F(ManagedPath, CreateDirAllStopsAtTheFirstLink) {
  const Result<fs::path> made = create_dir_all(root, "a/b/c");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, root / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(*made));
  // Repeating the call over folders that already exist succeeds.
  EXPECT_EQ(code_of(create_dir_all(root, "a/b/c")), "");

  fs::create_directory(root / "first");
  // If this link were followed, "third" would appear in outside/dir and TearDown would report it.
  fs::create_symlink(outside / "dir", root / "first" / "second");
  EXPECT_EQ(code_of(create_dir_all(root, "first/second/third")), kUnsafe);
  EXPECT_TRUE(fs::is_directory(root / "first"));

  EXPECT_EQ(code_of(create_dir_all(root, "escape/x")), kUnsafe);
  EXPECT_EQ(code_of(create_dir_all(root, "fifo/x")), kUnsafe);
  EXPECT_EQ(code_of(create_dir_all(base / "linked-root", "x")), kUnsafe);
  // linked-root points at root, so a followed link would have left x here.
  EXPECT_FALSE(fs::exists(root / "x"));
}

TEST_F(ManagedPath, CreateNewFileMakesOnlyNewFilesInsideTheRoot) {
  Result<OpenFile> nested = create_new_file(root, "new/deeper/file.txt");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(::write(nested->fd(), "new", 3), 3);
  EXPECT_EQ(read_text(root / "new" / "deeper" / "file.txt"), "new");

  ASSERT_TRUE(create_new_file(root, "top.txt").has_value());
  EXPECT_TRUE(fs::is_regular_file(root / "top.txt"));

  // The root itself does not exist yet and is made along with the file.
  EXPECT_EQ(code_of(create_new_file(base / "fresh", "f")), "");

  // The code depends on where the obstacle is: a taken final name is a filesystem error, even when
  // it is a link, whereas a link or file on the way is unsafe. Names with ".." or a reserved
  // Windows device name such as "con.txt" are invalid.
  const RootCase cases[] = {
      {root, "file", kFilesystem},
      {root, "dangling", kFilesystem},  // the link is not followed to create its target
      {root, "link-to-file", kFilesystem},
      {root, "fifo", kFilesystem},
      {root, "escape/planted", kUnsafe},
      {root, "link-to-dir/planted", kUnsafe},
      {root, "file/planted", kUnsafe},
      {base / "linked-root", "planted", kUnsafe},
      {root, "made/../x", kInvalid},
      {root, "made/con.txt", kInvalid},
      {base / "not-yet", "a/../b", kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(create_new_file(c.root, c.relative)), c.code) << c.relative;
  EXPECT_EQ(read_text(root / "file"), "kept");
  EXPECT_FALSE(fs::exists(base / "missing"));
  // The invalid rows start with a usable folder or a missing root, so finding neither shows that
  // the whole name is checked before anything is made.
  EXPECT_FALSE(fs::exists(root / "made"));
  EXPECT_FALSE(fs::exists(base / "not-yet"));
  EXPECT_FALSE(fs::exists(root / "planted"));
}

// Under umask 0 everything the walk makes would be open to every user; it is the user's alone.
TEST_F(ManagedPath, WhatItCreatesIsPrivateWhateverTheUmask) {
  using file_modes::mode_of;
  const file_modes::ScopedUmask permissive(0);
  fs::create_directory(base / "shared");
  ::chmod((base / "shared").c_str(), 0755);

  ASSERT_TRUE(create_dir_all(root, "a/b").has_value());
  ASSERT_TRUE(create_new_file(root, "c/d/file").has_value());
  ASSERT_TRUE(open_folder(base / "fresh-root", "e", true).has_value());
  ASSERT_TRUE(ensure_dir(base / "single").has_value());
  ASSERT_TRUE(create_private_folders(base / "shared" / "x" / "y").has_value());
  // The second call meets folders that already exist and must succeed too.
  ASSERT_TRUE(create_private_folders(base / "shared" / "x" / "y").has_value());

  for (const auto* folder :
       {"root/a", "root/a/b", "root/c", "root/c/d", "fresh-root", "fresh-root/e", "single", "shared/x", "shared/x/y"}) {
    EXPECT_EQ(mode_of(base / folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(root / "c/d/file"), 0600u);
  // A folder that was there keeps the mode its owner gave it.
  EXPECT_EQ(mode_of(base / "shared"), 0755u);
  // A plain file in the way is a filesystem error here, unlike in create_new_file, which calls it
  // unsafe.
  EXPECT_EQ(code_of(create_private_folders(root / "file" / "below")), kFilesystem);
}

// What others may do with an existing file or folder is taken off; the user's own permissions stay, and
// what is not a file or folder of its own (a link, whose target stays as it is, or a FIFO) is left alone.
TEST_F(ManagedPath, MakePrivateTakesOffWhatOthersMayDo) {
  using file_modes::mode_of;
  // The mode is set by chmod after creation, because the umask would cut bits from a mode given at
  // creation.
  const auto made = [&](const char* name, mode_t mode, bool folder) {
    const auto path = base / name;
    if (folder) {
      fs::create_directory(path);
    } else {
      std::ofstream(path) << "x";
    }
    ::chmod(path.c_str(), mode);
    return path;
  };
  // The expected mode keeps just the owner's digit: 0755 gives 0700, 0660 gives 0600, and 0444
  // gives 0400 with no write permission added.
  const struct {
    fs::path path;
    mode_t after;
  } cases[] = {
      {made("library", 0644, false), 0600},   {made("group", 0660, false), 0600},
      {made("program", 0755, false), 0700},   {made("folder", 0755, true), 0700},
      {made("private", 0600, false), 0600},   {made("read-only", 0444, false), 0400},
      {made("own-folder", 0700, true), 0700},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(make_private(c.path).has_value()) << c.path;
    EXPECT_EQ(mode_of(c.path), c.after) << c.path;
  }
  fs::create_symlink(made("target", 0644, false), base / "link");
  ASSERT_EQ(::mkfifo((base / "fifo").c_str(), 0666), 0);
  ::chmod((base / "fifo").c_str(), 0666);
  // Leaving an entry alone counts as success, and so does a missing path.
  for (const auto* left : {"link", "fifo", "missing"}) EXPECT_TRUE(make_private(base / left).has_value()) << left;
  EXPECT_EQ(mode_of(base / "target"), 0644u);
  EXPECT_EQ(mode_of(base / "fifo"), 0666u);
}

}  // namespace
}  // namespace launcher::managed_path
