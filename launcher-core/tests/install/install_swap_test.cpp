// Folders under the data root swapped for links to a folder elsewhere between two steps of an
// operation: every step after the swap still acts on what the earlier steps opened, and nothing outside
// the data root is read, written, moved or deleted.
#include "install/install_internal.hpp"
#include "support/install_fixture.hpp"
#include "support/temp_folder.hpp"

namespace launcher::install {
namespace {

using namespace install_fixture;

class InstallSwap : public InstallTest {
 protected:
  ~InstallSwap() override { detail::step_hook = nullptr; }

  // Runs `swap` once, when the operation reaches `point`.
  void at(std::string point, std::function<void()> swap) {
    detail::step_hook = [point = std::move(point), swap = std::move(swap)](std::string_view reached) {
      if (reached == point) swap();
    };
  }

  // Moves the folder aside (it stays under the data root) and puts a link to `target` in its place.
  static void swap_for_link(const fs::path& folder, const fs::path& target) {
    fs::rename(folder, folder.string() + ".moved");
    fs::create_directory_symlink(target, folder);
  }
  static void swap_back(const fs::path& folder) {
    fs::remove(folder);
    fs::rename(folder.string() + ".moved", folder);
  }

  // The one entry of a folder: the staging folder's random name.
  static std::string only_entry(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? "" : names.front();
  }

  const test::TempFolder outside_folder{"launcher-outside"};
  const fs::path outside = outside_folder.path();
};

TEST_F(InstallSwap, TheDownloadThatWasCheckedIsTheOneExtracted) {
  const std::string job = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
  const fs::path downloads = data() / "downloads" / job;
  write_file(outside / "rom.part", "other bytes, same 20");
  at("downloads-checked", [&] {
    swap_for_link(downloads, outside);
    at("extracted", [&] { swap_back(downloads); });
  });
  ASSERT_EQ(code_of(install(job)), "");
  EXPECT_EQ(read_file(folder_of(game_a, job) / "content" / "game.sfc"), "snes cartridge bytes");
  EXPECT_EQ(read_file(outside / "rom.part"), "other bytes, same 20");
}

TEST_F(InstallSwap, TheStagingFolderThatWasVerifiedIsTheOneMovedIntoPlace) {
  const std::string job = prepare(manifest_of(game_a, {rom()}, "game.sfc"), {rom()});
  const fs::path staging = data() / "staging" / job;
  at("staging-verified", [&] {
    const std::string name = only_entry(staging);
    fs::create_directories(outside / name / "content");
    write_file(outside / name / "decoy", "");
    swap_for_link(staging, outside);
  });
  ASSERT_EQ(code_of(install(job)), "");
  EXPECT_EQ(tree(folder_of(game_a, job)), (std::vector<std::string>{"content", "content/game.sfc", "receipt.json"}));
  EXPECT_EQ(tree(outside).size(), 3u) << "the decoy stays where it was";
}

TEST_F(InstallSwap, TheScratchFolderThatWasFilledIsTheOneDeleted) {
  installed(game_a);
  const std::string job = row_of(game_a)->relative_path.substr(row_of(game_a)->relative_path.rfind('/') + 1);
  const fs::path staging = data() / "staging" / job;
  at("moved-to-scratch", [&] {
    write_file(outside / only_entry(staging) / "content" / "game.sfc", "kept");
    swap_for_link(staging, outside);
  });
  ASSERT_EQ(code_of(uninstall_game(store(), data(), game_a)), "");
  EXPECT_EQ(read_file(outside / only_entry(outside) / "content" / "game.sfc"), "kept");
  EXPECT_EQ(tree(staging.string() + ".moved"), std::vector<std::string>{});
}

TEST_F(InstallSwap, VerificationHashesTheFolderItListed) {
  const std::string job = installed(game_a);
  const fs::path folder = folder_of(game_a, job);
  const Receipt receipt = receipt_of(folder);
  write_file(outside / "content" / "game.sfc", "other bytes, same 20");
  at("verify-listed", [&] { swap_for_link(folder / "content", outside / "content"); });
  EXPECT_EQ(code_of(verify_installed_files(store(), opened_folder(folder), receipt, download::JobControl::unstoppable(),
                                           false)),
            "");
  EXPECT_EQ(read_file(folder / "content.moved" / "game.sfc"), "snes cartridge bytes");
}

}  // namespace
}  // namespace launcher::install
