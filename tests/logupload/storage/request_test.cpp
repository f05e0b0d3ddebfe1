// The configuration the pipeline's stages share: the log folders lie under the write directory.
#include "logupload/storage/request.h"

#include <gtest/gtest.h>

namespace fg::logupload::storage {
namespace {

TEST(NearlogConfigTest, DerivesTheLogFoldersFromTheWriteDirectory) {
  ExecutionConfig e;
  e.WriteDirectory = "/fg/write/";
  const NearlogConfig c = NewNearlogConfig(e);
  EXPECT_EQ(c.SystemLogRootDir, "/fg/write/var/log/system");
  EXPECT_EQ(c.UserLogRootDir, "/fg/write/var/log/user");
  EXPECT_EQ(c.SkylogInternalLogDir, "/fg/write/var/log/system/nearlog");
  ASSERT_NE(c.Config, nullptr);
  EXPECT_EQ(c.Config->WriteDirectory, "/fg/write/");
}

}  // namespace
}  // namespace fg::logupload::storage
