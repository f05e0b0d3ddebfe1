// The daemon's cloud module: what the program itself needs, and how the loader fails.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cloud_module.h"
#include "support/child_program.h"
#include "support/files.h"

namespace {

using ::testing::HasSubstr;

const std::string kBin = FG_BIN_DIR;

// The DT_NEEDED entries of an ELF file, as readelf shows its dynamic section.
std::vector<std::string> needed(const std::string& file) {
  fg::testing::ChildProgram readelf({"readelf", "-d", file});
  EXPECT_EQ(readelf.Wait(std::chrono::seconds(30)), 0) << readelf.Output();
  // Its end and the end of its output are told apart: read everything it wrote.
  EXPECT_TRUE(readelf.WaitForOutputEnd(std::chrono::seconds(30)));
  const std::string out = readelf.Output();
  std::vector<std::string> libs;
  const std::regex entry(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(out.begin(), out.end(), entry), end; it != end; ++it) libs.push_back((*it)[1]);
  EXPECT_FALSE(libs.empty()) << out;
  return libs;
}

// The inits are executions of the daemon's program: what it needs, every function start loads.
TEST(CloudModule, TheProgramNeedsNoTlsOrHttpLibraryAndTheModuleNoHttpArchiveOrSqliteLibrary) {
  for (const auto& lib : needed(kBin + "/daemon")) {
    EXPECT_THAT(lib, ::testing::Not(::testing::ContainsRegex("^lib(ssl|crypto|curl)\\.")));
  }
  // libcurl comes with the first request, libarchive with the first unpacking and SQLite with the
  // first database, not with the module.
  const auto module = needed(kBin + "/daemon-cloud.so");
  EXPECT_THAT(module, ::testing::Contains("libssl.so.3"));
  for (const auto& lib : module) {
    EXPECT_THAT(lib, ::testing::Not(::testing::StartsWith("libcurl")));
    EXPECT_THAT(lib, ::testing::Not(::testing::StartsWith("libarchive")));
    EXPECT_THAT(lib, ::testing::Not(::testing::StartsWith("libsqlite3")));
  }
}

TEST(CloudModule, ModulesThatCannotServeFailToLoadNamingWhy) {
  struct Case {
    const char* what;
    std::string image;
    std::string message;
  } cases[] = {
      {"a symbol no program defines", fg::testing::ReadFile(FG_TEST_MODULES_DIR "/test_module_missing_symbol.so"),
       "undefined symbol: fg_symbol_no_program_defines"},
      {"no entry", fg::testing::ReadFile(FG_TEST_MODULES_DIR "/test_module_no_entry.so"),
       "undefined symbol: fg_cloud_module"},
      {"not a shared object", std::string(4096, 'x'), "invalid ELF header"},
  };
  for (const auto& c : cases) {
    auto loaded = fg::daemon::OpenCloudModule(
        std::span(reinterpret_cast<const unsigned char*>(c.image.data()), c.image.size()), "fg_test_module");
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_THAT(loaded.error().Message(), ::testing::StartsWith("load the cloud module: ")) << c.what;
    EXPECT_THAT(loaded.error().Message(), HasSubstr(c.message)) << c.what;
  }
}

}  // namespace
