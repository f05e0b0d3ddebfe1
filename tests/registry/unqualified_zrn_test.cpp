/*
 * Checks how a function ZRN is split into its unversioned name and its version, and how the table
 * built from such splits leads an unversioned name back to a versioned one. The first test gives
 * UnqualifyLumoZrn single strings and compares either the two parts or the error's kind, payload
 * and text. The build tests wrap definitions with groupOf and pass them to
 * BuildUnqualifiedZrnRegistry, whose result carries an optional Failure beside the Table, so a
 * failed build still has entries to look up.
 */
#include "registry/unqualified_zrn.h"

#include <gtest/gtest.h>

#include "registry/fixture.h"

namespace fg::registry {
namespace {

using namespace testing;

TEST(UnqualifyLumoZrn, Cases) {
  // A row with an empty errKind name must succeed. In the other rows both text pointers are null,
  // and the loop must not compare them with a string.
  struct Case { const char* zrn; const char* unqualified; const char* version; ErrorKind errKind; };
  const Case cases[] = {
      {"zrn:zanth:lumo:aa-east-1:12:function:Hello:3", "zrn:zanth:lumo:aa-east-1:12:function:Hello", "3", {}},
      {"zrn:zanth-cn:lumo:aa-east-1:12:function:my-fn_x:0042", "zrn:zanth-cn:lumo:aa-east-1:12:function:my-fn_x",
       "0042", {}},
      {"zrn:zanth:lumo:aa-east-1:12:function:Hello:prod", nullptr, nullptr, kNotNumberVersionError},
      {"zrn:zanth:lumo:aa-east-1:12:function:Hello:$LATEST", nullptr, nullptr, kNotNumberVersionError},
      {"zrn:zanth:lumo:aa-east-1:12:function:Hello", nullptr, nullptr, kNotVersionedLumoZrnError},
      {"zrn:zanth:lumo:aa-east-1:12:function:Hello:3:4", nullptr, nullptr, kNotVersionedLumoZrnError},
      {"zrn:other:lumo:aa-east-1:12:function:Hello:3", nullptr, nullptr, kNotVersionedLumoZrnError},
      {"", nullptr, nullptr, kNotVersionedLumoZrnError},
  };
  for (const auto& c : cases) {
    auto got = UnqualifyLumoZrn(c.zrn);
    if (c.errKind.name.empty()) {
      ASSERT_TRUE(got.has_value()) << c.zrn;
      EXPECT_EQ(got->Zrn, c.unqualified);
      // The version stays text: "0042" comes back with its zeros, not as 42.
      EXPECT_EQ(got->Version, c.version);
    } else {
      ASSERT_FALSE(got.has_value()) << c.zrn;
      EXPECT_TRUE(got.error().Is(c.errKind)) << c.zrn;
      EXPECT_EQ(got.error().Payload(c.errKind), c.zrn);
    }
  }
  EXPECT_EQ(UnqualifyLumoZrn("zrn:zanth:lumo:aa-east-1:12:function:Hello:prod").error().Message(),
            "Cannot locally reference zrn:zanth:lumo:aa-east-1:12:function:Hello:prod by unqualified ZRN -- lumo is "
            "not number versioned.");
  EXPECT_EQ(UnqualifyLumoZrn("zrn:zanth:lumo:aa-east-1:12:function:Hello").error().Message(),
            "Cannot locally reference zrn:zanth:lumo:aa-east-1:12:function:Hello by unqualified ZRN -- lumo is not "
            "published.");
}

// Only the list of lumos is filled; the rest of the group keeps its defaults.
model::GroupConfig groupOf(std::vector<model::LumoDefinition> lumos) {
  model::GroupConfig g;
  g.GroupDefinitions.Lumos.Content = std::move(lumos);
  return g;
}

TEST(UnqualifiedBuild, EntersUserFunctionsOnly) {
  const std::string base = "zrn:zanth:lumo:aa-east-1:150987654321:function:";
  auto g = groupOf({
      Def({.zrn = base + "Hello:3"}),
      Def({.zrn = "zrn:zanth:lumo:::function:FGCloudSpooler:1", .priority = 0}),
      Def({.zrn = base + "Multi:9"}),
      Def({.zrn = base + "Multi:10"}),
      Def({.zrn = base + "Multi:2"}),
      Def({.zrn = base + "Same:12"}),
      Def({.zrn = base + "Same:07"}),
  });
  auto built = BuildUnqualifiedZrnRegistry(g);
  EXPECT_FALSE(built.Failure.has_value());
  EXPECT_EQ(built.Table->Resolve(base + "Hello"), (std::pair<bool, std::string>{true, base + "Hello:3"}));
  // The numerically highest version wins, whatever the order or length of the digit strings.
  EXPECT_EQ(built.Table->Resolve(base + "Multi").second, base + "Multi:10");
  // Version 12 is entered before 07, so a table that let the last entry win would give 07 here.
  EXPECT_EQ(built.Table->Resolve(base + "Same").second, base + "Same:12");
  // System functions are never entered; qualified names are no keys.
  EXPECT_EQ(built.Table->Resolve("zrn:zanth:lumo:::function:FGCloudSpooler"), (std::pair<bool, std::string>{false, ""}));
  EXPECT_FALSE(built.Table->Resolve(base + "Hello:3").first);
}

TEST(UnqualifiedBuild, FailuresKeepTheRestAndReadOneLineEach) {
  const std::string base = "zrn:zanth:lumo:aa-east-1:150987654321:function:";
  auto g = groupOf({Def({.zrn = base + "A:prod"}), Def({.zrn = base + "B:1"}), Def({.zrn = base + "C"})});
  auto built = BuildUnqualifiedZrnRegistry(g);
  ASSERT_TRUE(built.Failure.has_value());
  EXPECT_TRUE(built.Failure->Is(kRegistrationFailure));
  // The failures come in the order of the definitions, and each line ends in a newline, the last
  // one too.
  EXPECT_EQ(built.Failure->Message(),
            "Cannot locally reference " + base + "A:prod by unqualified ZRN -- lumo is not number versioned.\n" +
                "Cannot locally reference " + base + "C by unqualified ZRN -- lumo is not published.\n");
  ASSERT_EQ(built.Failure->Group().size(), 2u);
  EXPECT_TRUE(built.Failure->Group()[0].Is(kNotNumberVersionError));
  EXPECT_TRUE(built.Failure->Group()[1].Is(kNotVersionedLumoZrnError));
  // B stands between the two refused definitions, so finding it shows that the build goes on after
  // the first failure.
  EXPECT_TRUE(built.Table->Resolve(base + "B").first);
}

}  // namespace
}  // namespace fg::registry
