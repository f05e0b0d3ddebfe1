#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commons/base64.h"
#include "commons/url.h"
#include "deployment/transfer/transfer.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::deployment::transfer {
namespace {

namespace fs = std::filesystem;
using fg::testing::ReadFile;
using fg::testing::RunProgram;
using fg::testing::TempDir;
using fg::testing::WriteFile;

std::string firstWord(const std::string& s) { return s.substr(0, s.find(' ')); }

std::string hexToBytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(DigestTest, DigestsMatchTheSha256sumAndMd5sumCommands) {
  TempDir tmp;
  auto utils = NewFileUtils(nullptr);
  std::string big;
  big.reserve(5 << 20);
  for (uint32_t i = 0; big.size() < (5u << 20) + 17; ++i) big += static_cast<char>((i * 2654435761u) >> 24);
  WriteFile(tmp / "big", big);
  WriteFile(tmp / "empty", "");
  for (const std::string name : {"big", "empty"}) {
    SCOPED_TRACE(name);
    const std::string path = tmp / name;
    auto sha = RunProgram({"sha256sum", path}, {.mergeErr = false});
    auto md5 = RunProgram({"md5sum", path}, {.mergeErr = false});
    ASSERT_EQ(sha.status, 0);
    ASSERT_EQ(md5.status, 0);
    auto gotSha = utils->CalculateSha256(path);
    auto gotMd5 = utils->CalculateMD5(path);
    ASSERT_TRUE(gotSha.has_value());
    ASSERT_TRUE(gotMd5.has_value());
    EXPECT_EQ(*gotSha, commons::Base64Encode(hexToBytes(firstWord(sha.out))));
    EXPECT_EQ(gotSha->size(), 44u);
    EXPECT_EQ(*gotMd5, firstWord(md5.out));
  }
  auto missingSha = utils->CalculateSha256(tmp / "missing");
  auto missingMd5 = utils->CalculateMD5(tmp / "missing");
  ASSERT_FALSE(missingSha.has_value());
  ASSERT_FALSE(missingMd5.has_value());
  EXPECT_TRUE(missingSha.error().Message().starts_with("Error calculating Hash, fileName: " + tmp / "missing" + ", error: "));
  EXPECT_TRUE(missingMd5.error().Message().starts_with("Error opening file to calculate hash, file name: " + tmp / "missing"));
  auto dirMd5 = utils->CalculateMD5(tmp.path());
  ASSERT_FALSE(dirMd5.has_value());
  EXPECT_TRUE(dirMd5.error().Message().starts_with("Error calculating hash, file name: ")) << dirMd5.error().Message();
}

TEST(FileTypeTest, ModelArtifactNamesGiveTheirArchiveType) {
  const std::string hex(64, 'a');
  struct Case {
    std::string name, type;
  };
  for (const auto& c : std::vector<Case>{
           {hex + ".zip::1", "zip"},
           {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.tar.gz::1571234567", "tar.gz"},
           {std::string(64, 'A') + ".zip::1", ""},  // upper case
           {hex + "0.zip::1", ""},
           {hex + ".zip::", ""},
           {hex + ".zip::12x", ""},
           {hex + ".tgz::1", ""},
           {hex + ".zip:1", ""},
           {"", ""},
       }) {
    auto t = ExtractFileType(c.name);
    if (c.type.empty()) {
      ASSERT_FALSE(t.has_value()) << c.name;
      EXPECT_EQ(t.error().Message(), "Error while extracting the file type of the ML Model zrn " + c.name);
    } else {
      ASSERT_TRUE(t.has_value()) << c.name;
      EXPECT_EQ(*t, c.type);
    }
  }
}

TEST(CensorTest, URLsLoseTheirQueryAndPassword) {
  struct Case {
    std::string url, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"https://bucket.host/a/b.zip?X-Sig=abc&X-Date=1", "https://bucket.host/a/b.zip<REDACTED QUERY STRINGS>"},
           {"https://host:8443/x", "https://host:8443/x<REDACTED QUERY STRINGS>"},
           {"https://u:pw@host/x?s=1", "https://u:xxxxx@host/x<REDACTED QUERY STRINGS>"},
       }) {
    auto u = commons::ParseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << c.url;
    EXPECT_EQ(QueryStringCensoredURLString(*u), c.shown);
  }
}

TEST(FileOpsTest, ClearDirectoryKeepsWhatTheTableKeepsAndFollowsNoLink) {
  TempDir tmp;
  auto utils = NewFileUtils(nullptr);
  const std::string dir = tmp / "artifacts";
  WriteFile(dir + "/keep/part", "k");
  WriteFile(dir + "/drop/deep/x", "d");
  WriteFile(dir + "/notkept", "n");
  WriteFile(tmp / "outside/canary", "canary");
  fs::create_directory_symlink(tmp / "outside", dir + "/link");
  ASSERT_TRUE(utils->ClearDirectory(dir, {{"keep", true}, {"notkept", false}}).has_value());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"keep"});
  EXPECT_EQ(ReadFile(tmp / "outside/canary"), "canary");
  EXPECT_TRUE(utils->ClearDirectory(tmp / "missing", {}).has_value());
}

TEST(FileOpsTest, DiskSpaceIsFreeBlocksTimesBlockSize) {
  FileUtilsOptions o;
  o.statFs = [](const std::string&) -> Result<DiskStats> { return DiskStats{100, 4096}; };
  auto utils = NewFileUtils(nullptr, o);
  EXPECT_TRUE(utils->CheckAvailableDiskSpace("/", 409600).has_value());
  auto st = utils->CheckAvailableDiskSpace("/", 409601);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Insufficient disk space: Available space: 409600, required space: 409601");

  auto real = NewFileUtils(nullptr);
  EXPECT_TRUE(real->CheckAvailableDiskSpace("/tmp", 1).has_value());
  auto missing = real->CheckAvailableDiskSpace("/no/such/dir", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with(
      "Error occurred while trying to check if required disk space is available, path: /no/such/dir, err: "));
}

TEST(FileOpsTest, SmallOperationsDoWhatTheySay) {
  TempDir tmp;
  auto utils = NewFileUtils(nullptr);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(utils->CreateOnlyOwnerAccessibleDirectory(tmp / "a/b/c").has_value());
  ASSERT_TRUE(utils->CreateOnlyOwnerAccessibleDirectory(tmp / "a/b/c").has_value());
  ASSERT_TRUE(utils->CreateDirectory(tmp / "d/e").has_value());
  ::umask(mask);
  EXPECT_EQ(fs::status(tmp / "a/b/c").permissions(), fs::perms::owner_all);
  EXPECT_EQ(static_cast<unsigned>(fs::status(tmp / "d/e").permissions()), 0755u);
  WriteFile(tmp / "file", "x");
  EXPECT_FALSE(utils->CreateDirectory(tmp / "file").has_value());

  WriteFile(tmp / "src", std::string(700000, 's'));
  WriteFile(tmp / "dst", "older and longer than nothing");
  ASSERT_TRUE(utils->Copy(tmp / "dst", tmp / "src").has_value());
  EXPECT_EQ(ReadFile(tmp / "dst"), std::string(700000, 's'));
  EXPECT_FALSE(utils->Copy(tmp / "dst", tmp / "nosrc").has_value());
  auto badDst = utils->Copy(tmp / "no/dir/dst", tmp / "src");
  ASSERT_FALSE(badDst.has_value());
  EXPECT_TRUE(badDst.error().Message().starts_with("Error while creating file open " + tmp / "no/dir/dst"));

  ASSERT_TRUE(utils->CreateFile(tmp / "dst").has_value());
  EXPECT_EQ(ReadFile(tmp / "dst"), "");
  ASSERT_TRUE(utils->Chmod(tmp / "dst", 0600).has_value());
  EXPECT_EQ(fs::status(tmp / "dst").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(utils->Rename(tmp / "dst", tmp / "moved").has_value());
  EXPECT_TRUE(fs::exists(tmp / "moved"));
  EXPECT_FALSE(utils->Rename(tmp / "dst", tmp / "moved").has_value());

  // The exclusive create removes what is in its place, a link included, and never writes through it.
  WriteFile(tmp / "canary", "canary");
  fs::create_symlink(tmp / "canary", tmp / "excl");
  auto fd = ExclusiveCreateAndOpenFile(tmp / "excl");
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(::write(fd->Get(), "new", 3), 3);
  EXPECT_EQ(ReadFile(tmp / "canary"), "canary");
  EXPECT_EQ(ReadFile(tmp / "excl"), "new");
}

}  // namespace
}  // namespace fg::deployment::transfer
