// The asset generator as the build runs it: a child process over a folder of front-end output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// The exit code is -1 when the generator did not end by itself, for example when a signal stopped
// it, so a crash can't pass for the refusal code 1.
struct Outcome {
  int exit_code;
  std::string error;
};

// GoogleTest makes a new fixture object for each test, so each one starts with its own temporary
// folder and an empty dist inside it.
class EmbedAssets : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "dist"); }

  void write(const std::string& relative, const std::string& text = "x") {
    fs::create_directories((root / "dist" / relative).parent_path());
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the generator starts.
    std::ofstream(root / "dist" / relative) << text;
  }

  Outcome run() {
    // The single quotes keep the shell from splitting or expanding the paths. Standard error goes
    // to a file beside dist, not into it, where it would count as an asset.
    std::string command = std::string("'") + EMBED_ASSETS_PROGRAM + "' '" + (root / "dist").string() + "' '" +
                          (root / "out.cpp").string() + "' 2>'" + (root / "stderr").string() + "'";
    // std::system returns a wait status and not the exit code, so it is unpacked with the wait
    // macros below.
    int status = std::system(command.c_str());
    std::stringstream error;
    error << std::ifstream(root / "stderr").rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, error.str()};
  }

  // temp must stay declared before root, which is initialised from its path.
  const launcher::test::TempFolder temp{"embed-assets"};
  const fs::path root = temp.path();
};

// The expected text fixes the numbering as well: assets are sorted by path, so the stylesheet is
// asset_0 and the page asset_2. The last number is the size before compression: 6 for body{}, 0
// for the empty script and 15 for the page.
TEST_F(EmbedAssets, WritesTheThreeAssetsUnderTheirPaths) {
  write("index.html", "<!doctype html>");
  write("assets/index-a1.css", "body{}");
  write("assets/index-b2.js", "");
  Outcome result = run();
  ASSERT_EQ(result.exit_code, 0) << result.error;
  std::stringstream source;
  source << std::ifstream(root / "out.cpp").rdbuf();
  for (const char* expected : {"{\"/assets/index-a1.css\", asset_0, 6}", "{\"/assets/index-b2.js\", asset_1, 0}",
                               "{\"/index.html\", asset_2, 15}",
                               // SHA-256 of the empty script
                               "script_sha256_base64 = \"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\""}) {
    EXPECT_NE(source.str().find(expected), std::string::npos) << expected;
  }
  // The temporary output must be gone after a successful run.
  EXPECT_FALSE(fs::exists(root / "out.cpp.tmp"));
}

TEST_F(EmbedAssets, RefusesAFolderThatIsNotOneFrontEnd) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    const char* error;
  } cases[] = {
      {"no page", {"page.html", "a.css", "a.js"}, "must hold exactly index.html"},
      {"two scripts", {"index.html", "a.js", "b.js"}, "must hold exactly index.html"},
      {"no stylesheet", {"index.html", "a.js"}, "must hold exactly index.html"},
      {"a fourth file", {"index.html", "a.css", "a.js", "a.js.map"}, "more than three files"},
      {"a quote in a name", {"index.html", "a\".css", "a.js"}, "has characters outside"},
      {"deep folders", {"index.html", "a.css", "a/b/c/d/a.js"}, "nested too deep"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, since a leftover file would change which rule refuses
    // the folder.
    fs::remove_all(root / "dist");
    fs::create_directories(root / "dist");
    for (const auto& file : c.files) write(file);
    Outcome result = run();
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << c.name << ": " << result.error;
    // No case may leave output behind, or the build could go on with a source file from a refused
    // folder.
    EXPECT_FALSE(fs::exists(root / "out.cpp")) << c.name;
  }
}

TEST_F(EmbedAssets, RefusesLinksAndMissingFolders) {
  write("index.html");
  write("a.css");
  // By name the folder now holds a complete front end, so only the file type of a.js can cause the
  // refusal. The generator must report the link itself, whether or not its target exists.
  fs::create_symlink("/etc/hostname", root / "dist" / "a.js");
  Outcome linked = run();
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_NE(linked.error.find("a.js is not a regular file"), std::string::npos) << linked.error;

  fs::remove_all(root / "dist");
  Outcome missing = run();
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.error.find("cannot open the asset folder"), std::string::npos) << missing.error;
  EXPECT_FALSE(fs::exists(root / "out.cpp"));
}

}  // namespace
