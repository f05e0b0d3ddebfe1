/*
 * Pins the table of built-in functions to its exact records and order, and checks that lookup by
 * ZRN and the list of enabled flags both read that same table. The records are shared, changeable
 * state, so a test that switches one off has to put it back before it ends.
 */
#include "group/system/system_lumos.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fg::group::system {
namespace {

TEST(SystemLumosTable, SevenRecordsInFixedOrder) {
  struct Row {
    std::string zrn, name, description;
  };
  const std::vector<Row> want = {
      {"zrn:zanth:lumo:::function:FGConnManager", "connectionManager", "connection manager"},
      {"zrn:zanth:lumo:::function:FGCloudSpooler:1", "cloudSpooler", "cloud spooler"},
      {"zrn:zanth:lumo:::function:FGShadowService", "shadow", "shadow service"},
      {"zrn:zanth:lumo:::function:FGShadowSyncManager", "shadowSync", "shadow sync"},
      {"zrn:zanth:lumo:::function:FGCredbroker", "credbroker", "credbroker"},
      {"zrn:zanth:lumo:::function:FGDeviceCertificateManager", "deviceCertificateManager",
       "device certificate manager"},
      {"zrn:zanth:lumo:::function:FGSecretManager:1", "secretManager", "secret manager"},
  };
  auto table = SystemLumos();
  // Fatal on purpose: the loop indexes the table by the size of the expected list.
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(table[i].Zrn, want[i].zrn);
    EXPECT_EQ(table[i].Name, want[i].name);
    EXPECT_EQ(table[i].Description, want[i].description);
    EXPECT_TRUE(table[i].Enabled);
    EXPECT_EQ(table[i].Runtime, "BYOR");
    EXPECT_EQ(table[i].Handler, "");
    // Comparing addresses shows that lookup hands out the shared record itself, and that `table`
    // is a view: a copied container would hold its records elsewhere.
    EXPECT_EQ(FindSystemLumo(want[i].zrn), &table[i]);
  }
  EXPECT_EQ(FindSystemLumo(kRouterZrn), nullptr);
  EXPECT_EQ(FindSystemLumo(kStreamManagerZrn), nullptr);
}

TEST(SystemLumosTable, EnabledSnapshotFollowsTheTable) {
  auto& secret = SystemLumos()[6];
  EXPECT_EQ(SystemLumosEnabled(), std::vector<bool>(7, true));
  secret.Enabled = false;
  const auto snapshot = SystemLumosEnabled();
  // Restored before the check, so later tests find the flag on whatever the check says; the
  // snapshot is a separate vector and keeps the false.
  secret.Enabled = true;
  EXPECT_EQ(snapshot, (std::vector<bool>{true, true, true, true, true, true, false}));
}

}  // namespace
}  // namespace fg::group::system
