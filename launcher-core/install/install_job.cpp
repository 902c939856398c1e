/*
 * Turns a job's finished downloads into a committed installation. install_job locks the game and
 * picks one of two paths: a folder already at the job's final place is verified and recorded;
 * otherwise the downloads are checked, extracted into staging, described by a receipt, verified
 * and renamed into place. Both paths end in finish_install, which commits first and deletes the
 * previous installation and the downloads after. The receipt carries the job id, manifest, file
 * digests and final path from extraction to the commit.
 */
#include <algorithm>
#include <string>

#include "base/time.hpp"
#include "install/archive/archive.hpp"
#include "install/archive/ncch.hpp"
#include "install/archive/space_probe.hpp"
#include "install/install.hpp"
#include "install/install_internal.hpp"
#include "os/managed_path.hpp"
#include "queue/download_store.hpp"

namespace launcher::install {
namespace fs = std::filesystem;

namespace {

std::unexpected<LauncherError> changed() { return std::unexpected(installation_changed()); }

// Every downloaded file must still be what the transfer recorded and what the manifest promises. The
// files stay open, in the manifest's order: what is extracted is what was checked.
Result<std::vector<managed_path::OpenFile>> check_downloads(const LibraryStore& store,
                                                            const managed_path::OpenFile& downloads,
                                                            std::string_view job_id, const InstallManifest& manifest,
                                                            const download::JobControl& control) {
  const auto records = download_store::load_artifacts(store, job_id);
  if (!records) return std::unexpected(records.error());
  std::vector<managed_path::OpenFile> checked;
  for (const auto& artifact : manifest.artifacts) {
    const auto record = std::ranges::find(*records, artifact.id, &ArtifactProgress::id);
    if (record == records->end() || !record->sha256) return changed();
    auto file = managed_path::open_regular_file_at(downloads.fd(), artifact.id + ".part", false);
    if (!file) return std::unexpected(file.error());
    const auto digest = hash_file(*file, record->downloaded_bytes, control);
    if (!digest) return std::unexpected(digest.error());
    // The digest's size has to equal both recorded counts, so 500 bytes on disk with 500
    // downloaded of a total of 600 is refused. A size or digest the manifest leaves out is not
    // compared.
    const bool agrees = digest->sha256 == *record->sha256 && digest->size == record->downloaded_bytes &&
                        record->total_bytes == digest->size &&
                        (!artifact.size_bytes || *artifact.size_bytes == digest->size) &&
                        (!artifact.sha256 || *artifact.sha256 == digest->sha256);
    if (!agrees) return changed();
    // One file per artifact, in manifest order: assemble pairs downloads[i] with
    // manifest.artifacts[i].
    checked.push_back(std::move(*file));
  }
  return checked;
}

// Extracts every artifact into the staging folder, writes its receipt and verifies it.
Result<Receipt> assemble(const LibraryStore& store, const fs::path& data_root, const managed_path::OpenFile& staging,
                         const std::vector<managed_path::OpenFile>& downloads, std::string_view job_id,
                         const InstallManifest& manifest, const download::JobControl& control) {
  auto folder = managed_path::open_folder_at(staging.fd(), "content", true);
  if (!folder) return std::unexpected(folder.error());
  // The data root names the file system whose free space the extraction watches.
  auto context = archive::ExtractionContext::create(std::move(*folder), data_root, manifest.max_expanded_bytes, control,
                                                    available_space_probe);
  if (!context) return std::unexpected(context.error());
  for (std::size_t i = 0; i < manifest.artifacts.size(); ++i) {
    const auto& artifact = manifest.artifacts[i];
    // The cast carries the number across two enums, so a format must have the same value in both.
    const auto format = static_cast<archive::Format>(static_cast<std::uint8_t>(artifact.format));
    auto extracted = archive::extract_archive(*context, downloads[i], format, artifact.file_name, nullptr);
    if (!extracted) return std::unexpected(extracted.error());
  }
  // One context serves all the artifacts and is consumed here, after the last. It took the
  // "content" descriptor with it, which is why the folder is opened again by name below.
  std::vector<InstalledFile> files = std::move(*context).into_files();
  INSTALL_CRASH_POINT("extracted");
  const auto content = managed_path::open_folder_at(staging.fd(), "content", false);
  if (!content) return std::unexpected(content.error());
  // Marking rewrites image bytes and their digests in `files`, so it has to come before the
  // receipt is built; otherwise the receipt would describe the files as they were extracted.
  if (manifest.console_slug == "3ds") {
    if (auto marked = mark_3ds_plaintext_files(*content, files, control); !marked)
      return std::unexpected(marked.error());
  }
  // relative_path already names the final place although the files are still in staging: the
  // receipt travels with the folder, and a later resume commits it as it stands.
  Receipt receipt{std::string(job_id),
                  {manifest.game_id, manifest.revision, manifest, detail::installation_folder(manifest.game_id, job_id),
                   std::move(files), os::now_rfc3339()},
                  {}};
  auto listing = list_content_files(*content);
  if (!listing) return std::unexpected(listing.error());
  receipt.directories = std::move(listing->directories);
  if (auto written = write_receipt(staging, receipt); !written) return std::unexpected(written.error());
  INSTALL_CRASH_POINT("receipt-written");
  if (auto verified = verify_installed_files(store, staging, receipt, control, false); !verified) {
    return std::unexpected(verified.error());
  }
  INSTALL_CRASH_POINT("staging-verified");
  return receipt;
}

// A folder an earlier run moved into place: verified and recorded, nothing extracted again.
Result<Installation> resume(const LibraryStore& store, const fs::path& data_root, const std::string& relative,
                            std::string_view job_id, const download::JobControl& control) {
  const auto folder = managed_path::open_folder(data_root, relative, false);
  if (!folder) return std::unexpected(folder.error());
  const auto receipt = read_receipt(*folder);
  if (!receipt) return std::unexpected(receipt.error());
  // The folder's path is built from the job id, and the receipt inside must name the same job. Its
  // manifest is compared with the job's stored one later, in write_commit.
  if (receipt->job_id != job_id) return changed();
  if (auto verified = verify_installed_files(store, *folder, *receipt, control, false); !verified) {
    return std::unexpected(verified.error());
  }
  return finish_install(store, data_root, *receipt);
}

// The fresh path: checks, extraction into a new staging folder, and the move into place. The staging
// folder goes again when anything fails, so a pause or a failure leaves only the downloads behind.
Result<Installation> install_fresh(const LibraryStore& store, const fs::path& data_root, std::string_view job_id,
                                   const InstallManifest& manifest, const std::string& relative,
                                   const download::JobControl& control, const download::EventSender& events) {
  const auto job = download_store::load_job(store, job_id);
  if (!job) return std::unexpected(job.error());
  if (job->status != DownloadStatus::verifying) return changed();
  const auto downloads = managed_path::open_folder(data_root, detail::download_folder(job_id), false);
  if (!downloads) return std::unexpected(downloads.error());
  const auto checked = check_downloads(store, *downloads, job_id, manifest, control);
  if (!checked) return std::unexpected(checked.error());
  INSTALL_CRASH_POINT("downloads-checked");
  if (auto moved = download_store::transition_download(store, job_id, DownloadStatus::installing, std::nullopt);
      !moved) {
    return std::unexpected(moved.error());
  }
  if (auto published = download::publish_job_state(store, job_id, events); !published) {
    return std::unexpected(published.error());
  }

  const auto staging = detail::new_staging_folder(data_root, job_id);
  if (!staging) return std::unexpected(staging.error());
  // Once the staging folder may exist, failures up to the move return from this lambda, so one
  // cleanup below handles them all. The folder opened inside is closed before that cleanup runs.
  auto placed = [&]() -> Result<Receipt> {
    const auto folder = managed_path::open_folder_at(*staging, true);
    if (!folder) return std::unexpected(folder.error());
    auto receipt = assemble(store, data_root, *folder, *checked, job_id, manifest, control);
    if (!receipt) return receipt;
    // The last point here where a pause or cancellation takes effect: finish_install is given no
    // control to ask.
    if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
    const auto target = managed_path::locate(data_root, relative, true);
    if (!target) return std::unexpected(target.error());
    // If only the flush after the rename fails, nothing is left under the staging name to delete;
    // the folder stays at its target, where the next install_job finds it and resumes.
    if (auto moved = move_folder(*staging, *target); !moved) return std::unexpected(moved.error());
    return receipt;
  }();
  if (!placed) {
    static_cast<void>(remove_tree(*staging));  // what stays is cleared by the next start
    detail::remove_staging_parent(data_root, job_id);
    return std::unexpected(placed.error());
  }
  detail::remove_staging_parent(data_root, job_id);
  INSTALL_CRASH_POINT("moved-into-place");
  return finish_install(store, data_root, *placed);
}

}  // namespace

Result<Installation> install_job(const LibraryStore& store, const fs::path& data_root, std::string_view job_id,
                                 const download::JobControl& control, const download::EventSender& events) {
  if (auto running = control.ensure_running(); !running) return std::unexpected(running.error());
  const auto manifest = download_store::load_job_manifest(store, job_id);
  if (!manifest) return std::unexpected(manifest.error());
  // Taken before the folder is looked for and held by this local until return, so another
  // install_job on the same game gets the busy error instead of racing the choice below.
  const auto lock = lock_game(data_root, manifest->game_id);
  if (!lock) return std::unexpected(lock.error());
  const auto game_folder = managed_path::create_dir_all(data_root, "installations/" + manifest->game_id);
  if (!game_folder) return std::unexpected(game_folder.error());
  const std::string relative = detail::installation_folder(manifest->game_id, job_id);
  // For game G and job J the folder is "installations/G/J". If it exists, the move is already done
  // and only verifying and committing remain. A new job for G gets its own folder next to the
  // older one, which stays until finish_install deletes it.
  const auto in_place = path_exists(data_root / relative);
  if (!in_place) return std::unexpected(in_place.error());
  if (*in_place) return resume(store, data_root, relative, job_id, control);
  return install_fresh(store, data_root, job_id, *manifest, relative, control, events);
}

Result<Installation> finish_install(const LibraryStore& store, const fs::path& data_root, const Receipt& receipt) {
  // Read before the commit, because the commit overwrites the game's single row and the old path
  // with it.
  const auto previous = read_installation(store, receipt.installation.game_id);
  if (!previous) return std::unexpected(previous.error());
  // Whatever stopped the commit, the caller gets INSTALL_COMMIT_PENDING, and the folder stays in
  // place for a later resume.
  if (!commit_installation(store, receipt)) {
    return fail(codes::INSTALL_COMMIT_PENDING,
                "Os arquivos estão completos, mas o registro da instalação falhou. Reabra o aplicativo para "
                "recuperar a operação.");
  }
  INSTALL_CRASH_POINT("committed");
  // With equal paths the recorded folder is the one just committed and must stay. If the row named
  // G/J1 and the receipt names G/J2, G/J1 is deleted, and an error there is returned although the
  // new installation is already committed.
  if (*previous && (*previous)->relative_path != receipt.installation.relative_path) {
    const auto removed = delete_verified_installation_dir(store, data_root, (*previous)->relative_path, **previous);
    if (!removed) return std::unexpected(removed.error());
    INSTALL_CRASH_POINT("previous-deleted");
  }
  if (auto removed = download::remove_partial_files(store, data_root, receipt.job_id); !removed) {
    return std::unexpected(removed.error());
  }
  return receipt.installation;
}

Result<void> mark_3ds_plaintext_files(const managed_path::OpenFile& content, std::vector<InstalledFile>& files,
                                      const download::JobControl& control) {
  for (auto& file : files) {
    const std::size_t dot = file.path.rfind('.');
    const std::size_t slash = file.path.rfind('/');
    // A dot before the last slash belongs to a folder name: in "roms.v1/game" the dot is at 4 and
    // the slash at 7, so the file has no extension and is skipped, while "disc/Game.CCI" goes on
    // as "cci".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) continue;
    std::string extension = file.path.substr(dot + 1);
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension != "3ds" && extension != "cci" && extension != "cxi") continue;
    std::uint32_t changed_partitions = 0;
    const auto image = managed_path::open_regular_file_at(content.fd(), file.path, true);
    if (!image) return std::unexpected(image.error());
    const auto marked = ncch::mark_plaintext_partitions(image->fd());
    if (!marked) return std::unexpected(marked.error());
    changed_partitions = *marked;
    if (changed_partitions == 0) continue;
    // hash_file refuses a size other than the recorded one: marking may change bytes but not the
    // length, and size_bytes is left as it was.
    const auto digest = hash_file(*image, file.size_bytes, control);
    if (!digest) return std::unexpected(digest.error());
    file.sha256 = digest->sha256;
  }
  return {};
}

}  // namespace launcher::install
