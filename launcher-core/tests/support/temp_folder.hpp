#pragma once
// What a test puts in the system's temporary directory lives in a `TempFolder`, which removes it with
// everything in it when the folder goes: at the end of the test, also after a failed assertion or an
// exception. `ScopedEnv` points a variable (TMPDIR for code that makes its own temporary folders) somewhere
// for as long as it lives.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace launcher::test {

class TempFolder {
 public:
  // "<temporary directory>/<prefix>-XXXXXX", canonical (the temporary directory may be reached by a link).
  explicit TempFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    path_ = std::filesystem::canonical(pattern);
  }
  ~TempFolder() { remove_everything(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  // A test may leave a folder without write or search rights; the owner gets them back first.
  static void remove_everything(const std::filesystem::path& root) {
    std::error_code error;
    if (std::filesystem::remove_all(root, error) != static_cast<std::uintmax_t>(-1)) return;
    give_owner_rights(root);
    std::filesystem::remove_all(root, error);
  }
  static void give_owner_rights(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, error);
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      std::error_code ignored;
      if (entries->is_directory(ignored) && !entries->is_symlink(ignored)) give_owner_rights(entries->path());
    }
  }

  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and puts the old value back when it goes. Set it
// before the test starts threads that read the environment, and let it go after they ended.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace launcher::test
