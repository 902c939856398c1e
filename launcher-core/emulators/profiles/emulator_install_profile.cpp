/*
 * Turns a console profile into a stored emulator registration by preparing its packages in the
 * order of the profile's list. The cheap refusals come first: cancellation, an unknown profile, a
 * wrong set of archives, or a package that does not run on the storage's target. Each package is
 * then imported or downloaded, and the call waits for one to finish before starting the next. The
 * order of the list carries meaning to the end, where the first prepared executable is registered
 * as the emulator and the second as its core.
 */
#include "emulators/profiles/emulator_install_profile.hpp"

#include <algorithm>

#include "emulators/packages/emulator_install_internal.hpp"
#include "emulators/packages/package_transfer_internal.hpp"
#include "emulators/profiles/emulator_install_profile_internal.hpp"
#include "emulators/registration/emulator_registration.hpp"
#include "emulators/registration/emulator_registration_internal.hpp"

namespace launcher::emulator_install {
namespace {

// The sources must already hold this package's id: the search result is dereferenced without a
// check, and the selection test in prepare_profile_emulator is what guarantees a hit. Blocks until
// the pool's task has finished.
Result<PreparedPackage> import_package(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                       const EmulatorPackage& package,
                                       const std::vector<EmulatorPackageSource>& sources,
                                       const download::JobControl& control) {
  const auto source = std::ranges::find(sources, package.id, &EmulatorPackageSource::package_id);
  return prepare_package_by_id_task(pool, storage, package.id, source->source, control).get();
}

}  // namespace

// A missing id and a repeated one both give true. With a and b required, a source list of a, a is
// caught here because a counts two; a list of a, b, c gives false, so extra sources are caught
// only by the size comparison that the caller makes first.
bool match_package_selection(const std::vector<EmulatorPackage>& required,
                             const std::vector<EmulatorPackageSource>& sources) {
  return std::ranges::any_of(required, [&](const EmulatorPackage& package) {
    return std::ranges::count(sources, package.id, &EmulatorPackageSource::package_id) != 1;
  });
}

Result<PreparedPackage> download_package(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                         std::string_view package_id, const download::JobControl& control,
                                         const PackageCaFile& ca_file) {
  const auto package = find_package(package_id, storage.target);
  if (!package) return std::unexpected(package.error());
  const auto transfer = package_http_client(ca_file);
  if (!transfer) return std::unexpected(transfer.error());
  return run_package_worker(pool, *package, storage, control, *transfer);
}

Result<EmulatorRegistration> prepare_profile_emulator(runtime::BlockingPool& pool, const EmulatorStorage& storage,
                                                      std::string_view profile_id,
                                                      const std::optional<std::vector<EmulatorPackageSource>>& sources,
                                                      const download::JobControl& control,
                                                      const PackageCaFile& ca_file) {
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  const auto required = select_profile_packages(profile_id, storage.target);
  if (!required) return std::unexpected(required.error());
  if (sources && (sources->size() != required->size() || match_package_selection(*required, *sources))) {
    return fail(codes::PACKAGE_SELECTION, "Selecione exatamente os pacotes indicados para este perfil.");
  }
  if (auto targets = emulator::check_package_targets(storage, profile_id); !targets) {
    return std::unexpected(targets.error());
  }

  // One after another, the emulator first: a failure leaves the packages prepared before it in place.
  std::vector<PreparedPackage> prepared;
  for (const EmulatorPackage& package : *required) {
    if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
    auto one = sources ? import_package(pool, storage, package, *sources, control)
                       : download_package(pool, storage, package.id, control, ca_file);
    if (!one) return std::unexpected(one.error());
    prepared.push_back(std::move(*one));
  }
  // Cancellation during the last package is noticed here, before registration starts.
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());

  const auto profile = emulator::find_profile(profile_id);
  if (!profile) return std::unexpected(profile.error());
  std::optional<std::filesystem::path> core;
  // A single-package profile leaves the core empty, which register_emulator refuses for RetroArch
  // and demands for the other kinds.
  if (prepared.size() > 1) core = prepared[1].executable;
  return emulator::register_emulator(pool, storage, profile_id, prepared.front().executable, core, profile->version,
                                     control);
}

}  // namespace launcher::emulator_install
