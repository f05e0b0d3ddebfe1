/*
 * Checks the functions on shadow trees by parsing JSON text into nodes, running one operation and
 * comparing the tree's text with the expected one. This works because members are written in
 * sorted order, so equal trees give equal text. Update merges a request into a stored document and
 * keeps a timestamp and a version for each leaf; subtract and diff compare two trees and may give
 * no tree at all. Several cases look at the input again afterwards, since it matters which
 * operations copy nodes and which share them.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/shadowservice/document.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/node.h"

namespace fg::components::shadowservice {
namespace {

// Text that does not parse is recorded as a failure and gives nullptr, the same value the tests
// use for "no tree".
NodePtr MustNode(std::string_view json) {
  auto n = ParseNode(json);
  EXPECT_TRUE(n) << json;
  return n ? *n : nullptr;
}

// A request's state {"desired": ..., "reported": ...}: each side given is stamped with t; a side
// not given has no tree.
stateNode RequestState(std::string_view json, int64_t t) {
  stateNode s;
  NodePtr tree = MustNode(json);
  // The loop goes over pointers so that the assignments reach s and not a copy. A side given as
  // null is found too and gets a node holding null, which is how a request to empty that side
  // differs from one that leaves it out.
  for (stateChildNode* side : {&s.reportedN, &s.desiredN}) {
    auto found = tree->childrenNodesMap->find(side->nodeName);
    if (found == tree->childrenNodesMap->end()) continue;
    side->node = found->second;
    setSameTimestamp(side->node, t);
  }
  return s;
}

struct UpdateCase {
  std::string name;
  std::string stored;                 // internal form
  std::vector<std::string> requests;  // states applied in turn, the i-th at second 100 + i
  std::string want;                   // internal form after
};

TEST(ShadowUpdate, NullDeletesObjectsMergeEverythingElseReplaces) {
  // Leaves alone carry stamps and versions, so an object shows up in metadata and fgFlv just
  // through its members. In the merge case q goes from version 7 to 8 and from stamp 11 to 100,
  // while p, not in the request, stays at 6 and 10. A new leaf starts at 1, and after 4294967295
  // the count goes on at 1, never 0. Nulls in objects are dropped, but a null inside an array is
  // an element and stays. The document's own version is the same before and after in every case,
  // since Update does not count it.
  const UpdateCase cases[] = {
      {"null deletes a member, a new member comes with the request's stamp and version 1",
       R"({"state":{"desired":{"a":1,"b":2}},"version":4,"metadata":{"desired":{"a":{"timestamp":10},"b":{"timestamp":11}}},
           "fgFlv":{"desired":{"a":{"version":3},"b":{"version":5}}}})",
       {R"({"desired":{"a":null,"c":3}})"},
       R"({"fgFlv":{"desired":{"b":{"version":5},"c":{"version":1}}},"isDeleted":false,)"
       R"("metadata":{"desired":{"b":{"timestamp":11},"c":{"timestamp":100}}},"state":{"desired":{"b":2,"c":3}},"version":4})"},
      {"a changed leaf counts its version up, also when the value stays",
       R"({"state":{"reported":{"x":1}},"version":1,"metadata":{"reported":{"x":{"timestamp":10}}},"fgFlv":{"reported":{"x":{"version":3}}}})",
       {R"({"reported":{"x":2}})", R"({"reported":{"x":2}})"},
       R"({"fgFlv":{"reported":{"x":{"version":5}}},"isDeleted":false,"metadata":{"reported":{"x":{"timestamp":101}}},"state":{"reported":{"x":2}},"version":1})"},
      {"the version after 4294967295 is 1",
       R"({"state":{"reported":{"x":1}},"version":1,"fgFlv":{"reported":{"x":{"version":4294967295}}}})",
       {R"({"reported":{"x":"y"}})"},
       R"({"fgFlv":{"reported":{"x":{"version":1}}},"isDeleted":false,"metadata":{"reported":{"x":{"timestamp":100}}},"state":{"reported":{"x":"y"}},"version":1})"},
      {"arrays are replaced whole, their elements at version 1",
       R"({"state":{"desired":{"l":[1,2,3]}},"version":1,"fgFlv":{"desired":{"l":[{"version":4},{"version":4},{"version":4}]}}})",
       {R"({"desired":{"l":[4]}})"},
       R"({"fgFlv":{"desired":{"l":[{"version":1}]}},"isDeleted":false,"metadata":{"desired":{"l":[{"timestamp":100}]}},"state":{"desired":{"l":[4]}},"version":1})"},
      {"a scalar replaced by an object of nulls becomes {}",
       R"({"state":{"desired":{"m":5}},"version":1})",
       {R"({"desired":{"m":{"x":null}}})"},
       R"({"fgFlv":{"desired":{"m":{}}},"isDeleted":false,"metadata":{"desired":{"m":{}}},"state":{"desired":{"m":{}}},"version":1})"},
      {"a scalar replaced by an object keeps its non-null members",
       R"({"state":{"desired":{"m":5}},"version":1})",
       {R"({"desired":{"m":{"x":null,"y":1,"z":{"q":null}}}})"},
       R"({"fgFlv":{"desired":{"m":{"y":{"version":1}}}},"isDeleted":false,"metadata":{"desired":{"m":{"y":{"timestamp":100}}}},"state":{"desired":{"m":{"y":1}}},"version":1})"},
      {"null for a member that does not exist changes nothing",
       R"({"state":{"desired":{"a":1}},"version":2,"metadata":{"desired":{"a":{"timestamp":10}}},"fgFlv":{"desired":{"a":{"version":2}}}})",
       {R"({"desired":{"zz":null}})", R"({"desired":{"o":{"p":null}}})"},
       R"({"fgFlv":{"desired":{"a":{"version":2},"o":{}}},"isDeleted":false,"metadata":{"desired":{"a":{"timestamp":10},"o":{}}},"state":{"desired":{"a":1,"o":{}}},"version":2})"},
      {"objects merge member by member, the side not in the request stays",
       R"({"state":{"desired":{"o":{"p":1,"q":2}},"reported":{"r":1}},"version":3,
           "metadata":{"desired":{"o":{"p":{"timestamp":10},"q":{"timestamp":11}}},"reported":{"r":{"timestamp":12}}},
           "fgFlv":{"desired":{"o":{"p":{"version":6},"q":{"version":7}}},"reported":{"r":{"version":8}}}})",
       {R"({"desired":{"o":{"q":3,"n":{"deep":[true]}}}})"},
       R"({"fgFlv":{"desired":{"o":{"n":{"deep":[{"version":1}]},"p":{"version":6},"q":{"version":8}}},"reported":{"r":{"version":8}}},"isDeleted":false,)"
       R"("metadata":{"desired":{"o":{"n":{"deep":[{"timestamp":100}]},"p":{"timestamp":10},"q":{"timestamp":100}}},"reported":{"r":{"timestamp":12}}},)"
       R"("state":{"desired":{"o":{"n":{"deep":[true]},"p":1,"q":3}},"reported":{"r":1}},"version":3})"},
      {"an object replaces a scalar, and a scalar an object (counting up from the object's version 1)",
       R"({"state":{"desired":{"k":1,"o":{"x":1}}},"version":1,"fgFlv":{"desired":{"k":{"version":2},"o":{"x":{"version":2}}}}})",
       {R"({"desired":{"k":{"z":1},"o":"flat"}})"},
       R"({"fgFlv":{"desired":{"k":{"z":{"version":1}},"o":{"version":2}}},"isDeleted":false,)"
       R"("metadata":{"desired":{"k":{"z":{"timestamp":100}},"o":{"timestamp":100}}},"state":{"desired":{"k":{"z":1},"o":"flat"}},"version":1})"},
      {"a null side empties it",
       R"({"state":{"desired":{"a":1},"reported":{"b":1}},"version":1})",
       {R"({"desired":null})"},
       R"({"fgFlv":{"reported":{"b":{"version":1}}},"isDeleted":false,"metadata":{"reported":{"b":{"timestamp":0}}},"state":{"reported":{"b":1}},"version":1})"},
      {"a fresh document takes a whole side",
       R"({"version":0})",
       {R"({"desired":{"a":{"b":null,"c":[null]}},"reported":{}})"},
       R"({"fgFlv":{"desired":{"a":{"c":[{"version":1}]}}},"isDeleted":false,"metadata":{"desired":{"a":{"c":[{"timestamp":100}]}}},"state":{"desired":{"a":{"c":[null]}}},"version":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShadowJSONDoc doc;
    // A stored leaf without an fgFlv entry counts as version 1 and one without metadata has
    // timestamp 0, which the case of the null side shows for b.
    ASSERT_TRUE(ParseShadowJSONDoc(c.stored, doc));
    int64_t t = 100;
    for (const auto& r : c.requests) {
      ShadowJSONDoc request;
      // The state is put straight into the request's root, so no request parsing takes part. The
      // stamp is used before it is raised: the first request gets 100, the second 101.
      request.root->stateN = std::make_shared<stateNode>(RequestState(r, t++));
      doc.Update(request);
    }
    // A failed marshal turns into "<error>", which matches no expected text and so fails with the
    // case's name.
    EXPECT_EQ(doc.InternalMarshal().value_or("<error>"), c.want);
  }
}

TEST(ShadowUpdate, ARequestTreeIsNotChangedByTheUpdate) {
  ShadowJSONDoc doc;
  ASSERT_TRUE(ParseShadowJSONDoc(R"({"state":{"desired":{"m":5}},"version":1})", doc));
  stateNode request = RequestState(R"({"desired":{"m":{"x":null,"y":1}}})", 100);
  // The stored scalar 5 is replaced by an object whose null member must go. Dropping it from the
  // request's own nodes would change the caller's tree, so the update has to work on a copy; the
  // two checks below look at both sides.
  update(*doc.root->stateN, request);
  EXPECT_EQ(String(request.desiredN.node), R"({"m":{"x":null,"y":1}})");
  EXPECT_EQ(String(doc.root->stateN->desiredN.node), R"({"m":{"y":1}})");
}

// Serves both subtract and diff. An absent text means that there is no node, which is not the same
// as the text "null", a node that holds null.
struct PairCase {
  std::string a;
  std::optional<std::string> b;    // none: no tree
  std::optional<std::string> want;  // none: no result
};

// The assertions return from this helper alone, so one failing pair does not stop the rest of its
// table. The text in what tells which pair it was.
void ExpectResult(const Result<NodePtr>& got, const std::optional<std::string>& want, const std::string& what) {
  ASSERT_TRUE(got) << what;
  if (!want) {
    // No difference has to come back as a null pointer and not as an empty object, because {} is a
    // valid result of its own.
    EXPECT_EQ(*got, nullptr) << what << " gave " << String(*got);
    return;
  }
  ASSERT_NE(*got, nullptr) << what;
  EXPECT_EQ(String(*got), *want) << what;
}

TEST(ShadowDelta, DesiredMinusReported) {
  // The result keeps what the first tree has and the second lacks or holds differently. Members
  // found in the second tree alone are left out, so {"a":1} minus {"a":1,"b":{"c":3}} gives
  // nothing. Arrays are compared whole and in order: [1,2] against [2,1] gives all of [1,2]. An
  // empty array missing on the other side counts as a difference, equal empty objects do not, and
  // 1.0 equals 1.
  const PairCase cases[] = {
      {R"({"a":1,"b":{"c":2}})", R"({"a":1,"b":{"c":3}})", R"({"b":{"c":2}})"},
      {R"({"a":1})", R"({"a":1,"b":{"c":3}})", std::nullopt},
      {R"([1,2])", R"([1,2])", std::nullopt},
      {R"([1,2])", R"([2,1])", R"([1,2])"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":{"x":1}})"},
      {R"({"a":5})", R"({"a":{"x":1}})", R"({"a":5})"},
      {R"({"a":1})", std::nullopt, R"({"a":1})"},
      {R"({"a":[],"b":{"c":{}}})", R"({"b":{"c":{}}})", R"({"a":[]})"},
      {R"({"a":1.0})", R"({"a":1})", std::nullopt},
      {R"("x")", R"("x")", std::nullopt},
  };
  for (const auto& c : cases) {
    ExpectResult(subtract(MustNode(c.a), c.b ? MustNode(*c.b) : nullptr), c.want, c.a);
  }
  // The result holds the minuend's own nodes.
  NodePtr desired = MustNode(R"({"keep":{"x":1},"same":2})");
  auto delta = subtract(desired, MustNode(R"({"same":2})"));
  ASSERT_TRUE(delta && *delta);
  // This compares pointers, not contents: a change made to the delta's "keep" would show in
  // desired as well.
  EXPECT_EQ((*delta)->childrenNodesMap->at("keep"), desired->childrenNodesMap->at("keep"));
}

TEST(ShadowDiff, WhatTurnsBIntoA) {
  // Unlike subtract, diff also names what has to go: a member found in the second tree alone comes
  // back as null, so {"a":1,"c":3} against {"a":1,"b":2} gives {"b":null,"c":3}. Merged into the
  // second tree by the rules of update, that yields the first. An object emptied of x gives
  // {"a":{"x":null}}, whereas an empty object that is wholly new appears as {}.
  const PairCase cases[] = {
      {R"({"a":1,"c":3})", R"({"a":1,"b":2})", R"({"b":null,"c":3})"},
      {R"({"a":1,"o":{"p":[1,2]}})", R"({"o":{"p":[1,2]},"a":1})", std::nullopt},
      {R"({"a":{}})", R"({"a":{"x":1}})", R"({"a":{"x":null}})"},
      {R"({"a":{}})", R"({"a":{}})", std::nullopt},
      {R"({"a":{}})", R"({})", R"({"a":{}})"},
      {R"({"a":[1,2]})", R"({"a":[1]})", R"({"a":[1,2]})"},
      {R"({"a":{"x":1}})", R"({"a":3})", R"({"a":{"x":1}})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":3}})", R"({"a":{"y":2}})"},
      {R"(7)", R"({"a":1})", R"(7)"},
  };
  for (const auto& c : cases) ExpectResult(diff(MustNode(c.a), MustNode(*c.b)), c.want, c.a);
  // With no first tree the answer is a node holding null, meaning that the whole second tree has
  // to go; with neither there is nothing to do and no node.
  ExpectResult(diff(nullptr, MustNode("1")), "null", "none against a tree");
  ExpectResult(diff(nullptr, nullptr), std::nullopt, "none against none");
}

TEST(ShadowTree, CloneKeepsValuesAndStampsAndResetsVersions) {
  NodePtr stored = MustNode(R"({"a":{"b":[1,{"c":"x"}]},"d":null,"gone":1})");
  // The stamp goes on the whole tree, array elements and the null leaf included, so the copy can
  // be checked for 42 at every leaf.
  setSameTimestamp(stored, 42);
  stored->childrenNodesMap->at("a")->metadata.version = 9;
  stored->childrenNodesMap->at("gone")->metadata.isDeleted = true;
  // The member marked isDeleted does not appear in the copy's text, while d stays, because a null
  // value is not a deletion.
  NodePtr copy = clone(stored);
  EXPECT_EQ(String(copy), R"({"a":{"b":[1,{"c":"x"}]},"d":null})");
  EXPECT_EQ(String(wrapTimestamp(copy)), R"({"a":{"b":[{"timestamp":42},{"c":{"timestamp":42}}]},"d":{"timestamp":42}})");
  // Versions restart at 1 in the copy although the stamps above came along unchanged.
  EXPECT_EQ(String(wrapNodeVersion(copy)), R"({"a":{"b":[{"version":1},{"c":{"version":1}}]},"d":{"version":1}})");
  // Emptying a map inside the copy shows that the inner maps were copied too; a shared map would
  // lose its member b in stored as well.
  copy->childrenNodesMap->at("a")->childrenNodesMap->clear();
  EXPECT_EQ(String(stored), R"({"a":{"b":[1,{"c":"x"}]},"d":null})");
  EXPECT_EQ(clone(nullptr), nullptr);
}

TEST(ShadowTree, ClearingNullsKeepsArraysAndObjectsThatWereEmpty) {
  // A null member is removed from its object at any depth, but an object that loses its last
  // member this way stays as {}. The null inside the array e is kept, since taking it out would
  // shift the elements after it.
  const std::pair<std::string, std::string> plain[] = {
      {R"({"a":null,"b":{"c":null,"d":1},"e":[null],"f":{}})", R"({"b":{"d":1},"e":[null],"f":{}})"},
      {R"({"b":{"c":null}})", R"({"b":{}})"},
  };
  for (const auto& [in, want] : plain) {
    NodePtr n = MustNode(in);
    clearNullFields(n);
    EXPECT_EQ(String(n), want) << in;
  }
  // The collapsing form also removes objects that became empty through the clearing, from the
  // inside out: without i, h is empty and goes, which empties g, which goes too. The root stays as
  // {}, and f stays because it was empty from the start.
  const std::pair<std::string, std::string> collapse[] = {
      {R"({"a":null,"b":{"c":null,"d":1},"e":[null],"f":{}})", R"({"b":{"d":1},"e":[null],"f":{}})"},
      {R"({"b":{"c":null},"g":{"h":{"i":null}}})", R"({})"},
  };
  for (const auto& [in, want] : collapse) {
    NodePtr n = MustNode(in);
    clearNullFieldsCollapse(n);
    EXPECT_EQ(String(n), want) << in;
  }
}

TEST(ShadowTree, ValuesAreWrittenInTheSystemsNumberAndStringForms) {
  // Keys are sorted by their bytes, so capital B comes before a, and é, whose first UTF-8 byte is
  // above the ASCII range, comes last. Numbers pass through a double: 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, and becomes 9007199254740992, while 1e-400 is too small and
  // becomes 0. The exponent form starts at 1e21 and below 0.000001. The characters <, > and & are
  // escaped in keys as in values; the slash is not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"z":1,"a":2,"B":3,"é":4,"aa":5})", R"({"B":3,"a":2,"aa":5,"z":1,"é":4})"},
      {R"([100,1.5e-10,0.000001,1e-7,1e21,-1e21,123456789012345678901234,12345678901234567890,-0.0,-0,2.50,1E2,1e-400,9007199254740993])",
       R"([100,1.5e-10,0.000001,1e-7,1e+21,-1e+21,1.2345678901234569e+23,12345678901234567000,-0,-0,2.5,100,0,9007199254740992])"},
      {R"(["<a href='x'>&amp;</a>","line\u2028sep\u2029","tab\t\"q\" \\ /"])",
       R"(["\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e","line\u2028sep\u2029","tab\t\"q\" \\ /"])"},
      {R"({"k<":"v"})", R"({"k\u003c":"v"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(String(MustNode(in)), want) << in;
}

}  // namespace
}  // namespace fg::components::shadowservice
