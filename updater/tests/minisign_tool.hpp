#pragma once
// Keys and signatures made at test time by the minisign command, handed over as the Base64 texts the
// updater receives from its settings and from the release manifest.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <sodium.h>

#include "support/temp_folder.hpp"

extern char** environ;

namespace updater::test {

inline void run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // the tool's chatter would bury the test output
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (started != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

inline std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A minisign key pair in a temporary directory of its own.
class MinisignKey {
 public:
  MinisignKey() {
    run_program({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
  }

  // Base64 of the whole public-key file.
  std::string public_key() const { return to_base64(read_file(dir_ / "key.pub")); }

  // Base64 of the whole signature file over `package`; `legacy` signs the bytes instead of their digest.
  std::string sign(std::string_view package, const std::string& trusted_comment, bool legacy = false) const {
    write_file(dir_ / "package", package);
    std::vector<std::string> args = {"minisign", "-S",
                                     "-s",       (dir_ / "key.sec").string(),
                                     "-m",       (dir_ / "package").string(),
                                     "-x",       (dir_ / "package.sig").string(),
                                     "-t",       trusted_comment};
    if (legacy) args.push_back("-l");
    run_program(args);
    return to_base64(read_file(dir_ / "package.sig"));
  }

 private:
  launcher::test::TempFolder dir_{"updater-key"};
};

}  // namespace updater::test
