// The installer start: recognise the package, put its installer in place, build its command line and
// start it. A successful start ends the process; every other way out returns the error and removes the
// temporary folder it made.
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>
#include <unicode/utf8.h>

#include "base/utf8.hpp"
#include "os/file_io.hpp"
#include "os/process.hpp"

namespace updater {
namespace {

// Must view a whole string literal: its data() goes to getenv(), which needs the closing null.
constexpr std::string_view runner_setting = "LAUNCHER_INSTALLER_RUNNER";

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_zip(std::span<const std::uint8_t> bytes) {
  // This form has 0x30 0x30 as its third and fourth bytes, which the pair test below does not
  // accept, so it is matched on its own.
  if (starts_with(bytes, {'P', 'K', 0x30, 0x30, 'P', 'K', 3, 4})) return true;
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') return false;
  const std::pair<std::uint8_t, std::uint8_t> marker{bytes[2], bytes[3]};
  return marker == std::pair<std::uint8_t, std::uint8_t>{3, 4} ||
         marker == std::pair<std::uint8_t, std::uint8_t>{5, 6} || marker == std::pair<std::uint8_t, std::uint8_t>{7, 8};
}

// Six characters from letters and digits.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  // randombytes_uniform() picks each of the 62 characters with equal chance, which a plain
  // remainder would not; six of them give about 57 billion names.
  for (int i = 0; i < 6; ++i) suffix += alphabet[randombytes_uniform(alphabet.size())];
  return suffix;
}

struct ModeFlags {
  std::string_view nsis;  // empty: none
  std::string_view msi;
};

ModeFlags mode_flags(WindowsUpdateInstallMode mode) {
  switch (mode) {
    case WindowsUpdateInstallMode::BasicUi:
      // No NSIS flag: installer_command() then leaves out /R too.
      return {"", "/qb+"};
    case WindowsUpdateInstallMode::Quiet:
      return {"/S", "/quiet"};
    case WindowsUpdateInstallMode::Passive:
      break;
  }
  return {"/P", "/passive"};
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text) {
  if (launcher::valid_utf8(text)) return std::string(text);
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t offset = 0; offset < length;) {
    const auto start = offset;
    UChar32 c = 0;
    // Moves offset past one character and sets c below zero for an ill-formed sequence: the bytes
    // a, 0xFF, b come out as a, U+FFFD, b.
    U8_NEXT(bytes, offset, length, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    // Adds no quotes of its own, so a part with blanks must arrive quoted.
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

Outcome<InstallerKind> put_installer_in_place(const Update& update, std::span<const std::uint8_t> package,
                                              PackageFormat format) {
  if (format == PackageFormat::Zip) return install_from_zip(update, package);
  const bool msi = format == PackageFormat::Msi;
  auto file = write_installer_file(update, package, msi ? ".msi" : ".exe");
  if (!file) return failure(file.error());
  // The folder goes along with the path: its destructor removes the files, so it must live until
  // the installer has started.
  return InstallerKind{msi ? InstallerKind::Type::Msi : InstallerKind::Type::Nsis, file->path,
                       msi ? quote_path(file->path) : "", std::move(file->folder)};
}

}  // namespace

Outcome<PackageFormat> detect_package_format(std::span<const std::uint8_t> package) {
  // Goes by the leading bytes alone. The prefixes start with different bytes, so the order of the
  // tests does not matter; an empty or unknown package is InvalidInstallerFormat.
  if (is_zip(package)) return PackageFormat::Zip;
  if (starts_with(package, {'M', 'Z'})) return PackageFormat::Nsis;
  if (starts_with(package, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageFormat::Msi;
  return failure(UpdaterError(ErrorKind::InvalidInstallerFormat));
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

Outcome<TemporaryFolder> make_temp_folder(const Update& update) {
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) return failure(UpdaterError::io(error));
  const auto prefix = update.context.app_name + "-" + update.version + "-updater-";
  // A name another program took in the meantime is drawn again, a few times.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto folder = temp / (prefix + random_suffix());
    // mkdir() creates the folder or fails in one step, so an existing one is not taken over, and
    // 0700 grants access to the owner only.
    if (::mkdir(folder.c_str(), 0700) == 0) return TemporaryFolder(folder);
    if (errno != EEXIST) return failure(UpdaterError::io(std::error_code(errno, std::system_category())));
  }
  return failure(UpdaterError::io(std::make_error_code(std::errc::file_exists)));
}

Outcome<InstallerFile> write_installer_file(const Update& update, std::span<const std::uint8_t> package,
                                            std::string_view extension) {
  auto folder = make_temp_folder(update);
  if (!folder) return failure(folder.error());
  const auto path =
      folder->path() / (update.context.app_name + "-" + update.version + "-installer" + std::string(extension));
  // O_EXCL with O_CREAT fails when the name exists, even as a symbolic link, so the bytes go only
  // into a file made here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(UpdaterError::io(std::error_code(errno, std::system_category())));
  auto written =
      launcher::os::write_all(fd, std::string_view(reinterpret_cast<const char*>(package.data()), package.size()));
  // close() runs in either case and can report a late write error; that is kept only when writing
  // went well, so the first error survives.
  if (::close(fd) != 0 && written) written = launcher::os::last_io_error();
  // Leaving here destroys the folder object, which removes the partly written file with it.
  if (!written) return failure(UpdaterError::io(written.error()));
  return InstallerFile{path, std::move(*folder)};
}

std::string quote_path(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

std::string nsis_argument(std::string_view argument) {
  // A slash forces quotes too, so /x goes out as "/x"; an empty argument becomes a pair of quotes
  // instead of vanishing.
  const bool quoted = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // Windows argument parsing halves the backslashes in front of a quote, so the run is doubled
      // and one more escapes the quote: a\"b becomes a\\\"b.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (quoted) {
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

// The result goes inside the quotes of LAUNCHAPPARGS, where a doubled quote stands for one. So a b
// becomes ""a b"", a quote in the text becomes four, and -name=a b becomes -name=""a b"" with only
// the value quoted.
std::string msi_property_argument(std::string_view argument) {
  auto text = lossy_utf8(argument);
  if (text.empty()) return "\"\"\"\"";
  if (text.find_first_of(" \"") == std::string::npos) return text;
  std::string escaped;
  for (const char c : text) escaped += c == '"' ? std::string("\"\"\"\"") : std::string(1, c);
  const auto equals = escaped.find('=');
  if (escaped.starts_with('-') && equals != std::string::npos) {
    return escaped.substr(0, equals) + "=\"\"" + escaped.substr(equals + 1) + "\"\"";
  }
  return "\"\"" + escaped + "\"\"";
}

std::string msiexec_program() {
  const char* root = std::getenv("SYSTEMROOT");
  if (root == nullptr || !launcher::valid_utf8(root)) return "msiexec.exe";
  return std::string(root) + "\\System32\\msiexec.exe";
}

// With the process arguments app and --tray, passive mode, relaunch on and no installer arguments,
// an NSIS package gets /P /UPDATE /R /ARGS --tray. An MSI package gets /i, the quoted path,
// /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="--tray".
InstallerCommand installer_command(const InstallerKind& kind, const UpdateContext& context) {
  const auto flags =
      mode_flags(context.settings.windows ? context.settings.windows->install_mode : WindowsUpdateInstallMode::Passive);
  const auto& process_args = context.process_args;
  // The first process argument is left out. subspan(1) on an empty span is undefined, hence the
  // test.
  const auto own_args =
      process_args.empty() ? std::span<const std::string>() : std::span<const std::string>(process_args).subspan(1);
  std::vector<std::string> args;
  if (kind.type == InstallerKind::Type::Nsis) {
    const auto flag = flags.nsis;
    if (!flag.empty()) args.emplace_back(flag);
    args.emplace_back("/UPDATE");
    if (context.relaunch_after_install) {
      if (!flag.empty()) args.emplace_back("/R");
      args.emplace_back("/ARGS");
      for (const auto& arg : own_args) args.push_back(nsis_argument(arg));
    }
    args.insert(args.end(), context.installer_args.begin(), context.installer_args.end());
    return {kind.path.string(), join(args)};
  }
  args = {"/i", kind.quoted_path, std::string(flags.msi), "/promptrestart"};
  args.insert(args.end(), context.installer_args.begin(), context.installer_args.end());
  if (context.relaunch_after_install) {
    std::vector<std::string> quoted;
    for (const auto& arg : own_args) quoted.push_back(msi_property_argument(arg));
    args.emplace_back("AUTOLAUNCHAPP=True");
    // These are the outer quotes that msi_property_argument() reckons with: the single argument a
    // b gives LAUNCHAPPARGS="""a b""".
    args.push_back("LAUNCHAPPARGS=\"" + join(quoted) + "\"");
  }
  return {msiexec_program(), join(args)};
}

Outcome<void> Update::install(std::span<const std::uint8_t> package, const InstallerStart& how) const {
  const auto format = detect_package_format(package);
  if (!format) return failure(format.error());
  auto kind = put_installer_in_place(*this, package, *format);
  if (!kind) return failure(kind.error());
  const auto command = installer_command(*kind, context);
  if (how.debug) how.debug("Executing updater " + command.program + " with parameters: " + command.parameters);
  // On failure the installer kind goes out of scope, and its folder is removed together with the
  // installer file.
  if (auto started = how.start(command); !started) return failure(started.error());
  // Started: the installer runs from these files, so nothing of them is removed, and the shell lets go
  // of its windows only now that the launcher is sure to end.
  kind->folder.keep();
  if (context.before_exit) {
    if (how.debug) how.debug("running on_before_exit hook");
    context.before_exit();
  }
  // The function from installer_runner_start() does not return; one that only records the exit
  // does, and install() then answers success.
  how.exit_process();
  return {};
}

InstallerStart installer_runner_start() {
  return {.start = [](const InstallerCommand& command) -> Outcome<void> {
            const char* runner = std::getenv(runner_setting.data());
            if (runner == nullptr || *runner == '\0') {
              return failure(UpdaterError::wrap(
                  ErrorKind::Io, "the setting " + std::string(runner_setting) + " names no installer runner"));
            }
            launcher::os::ProcessCommand start;
            start.program = runner;
            // The parameter text stays one argument, so the quoting built by installer_command()
            // reaches the runner unsplit.
            start.arguments = {command.program, command.parameters};
            start.input = start.output = start.error = launcher::os::Stdio::null;
            start.new_session = true;
            auto process = launcher::os::Process::spawn(start);
            // Covers only a failure to start the runner; the outcome of the installation is not
            // awaited.
            if (!process) return failure(UpdaterError::io(process.error()));
            process->release();  // the installer outlives the launcher
            return {};
          },
          .exit_process =
              [] {
                // Not fflush(nullptr): a thread reading standard input holds its lock.
                std::fflush(stdout);
                // _exit() neither flushes stdio buffers nor runs destructors, so both output
                // streams are flushed by hand.
                std::fflush(stderr);
                ::_exit(0);
              },
          .debug = {}};
}

}  // namespace updater
