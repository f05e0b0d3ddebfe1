/*
 * Checks how two shadow documents are merged against their last common bases, and how the request
 * that turns one document into another is built. Small JSON state texts become documents through
 * FromState, go into SyncDoc or MakeUpdateRequest, and come back as text through StateText or
 * RequestText, so expectations are compared as strings. The merge tests fix who wins a conflict:
 * the cloud in desired, the local side in reported. The request tests end in a round trip over
 * random trees from TreeGen: the request applied to the current document must give the target.
 */
#include "components/shadowservice/merge.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/shadowservice/errors.h"

namespace fg::components::shadowservice {
namespace {

// A document from its state's value tree, e.g. {"desired":{"a":1}}; a side the text lacks stays
// an empty tree, as in a fresh document. Every leaf has version 1.
ShadowJSONDoc FromState(std::string_view state, uint32_t version = 0) {
  ShadowJSONDoc doc;
  doc.SetVersion(version);
  auto tree = ParseNode(state);
  // EXPECT and not ASSERT, since ASSERT returns without a value and cannot stand in a function
  // that returns one; the text that failed is shown and a document with empty sides goes back.
  EXPECT_TRUE(tree) << state;
  if (!tree || !(*tree)->IsObject()) return doc;
  auto& members = *(*tree)->childrenNodesMap;
  if (auto d = members.find("desired"); d != members.end()) doc.root->stateN->desiredN.node = d->second;
  if (auto r = members.find("reported"); r != members.end()) doc.root->stateN->reportedN.node = r->second;
  return doc;
}

std::string StateText(const ShadowJSONDoc& doc) {
  // A failed marshal yields its error message, so it shows up as a mismatch in the comparison
  // instead of ending the test.
  auto text = Marshal(doc.root.get());
  return text ? *text : text.error().Message();
}

// An absent optional becomes a null pointer to SyncDoc, which is not the same input as a document
// whose sides are empty.
struct MergeCase {
  const char* name;
  std::optional<std::string> local, cloud, localBase, cloudBase;  // none: no document
  std::string merged;                                             // {"state":...} of the result
};

// With no bases there is no leaf merge: in the "first sync" row the local desired x is dropped and
// y is taken from the cloud, while reported comes from the local document, r being 1 and not 9.
TEST(SyncDoc, MergesLeafByLeafAgainstTheBases) {
  const std::string base = R"({"desired":{"a":1,"b":1},"reported":{"a":1,"b":1}})";
  // Row order is local, cloud, local base, cloud base. Where a goes from 1 to 2 locally and to 3
  // in the cloud, desired gets 3 and reported gets 2. A deletion counts as a change too: b deleted
  // locally and set to 5 in the cloud stays 5 in desired and is gone from reported. Members are
  // written in name order, so m comes before n whichever side added it.
  const std::vector<MergeCase> cases = {
      {"unchanged", base, base, base, base, R"({"state":{"desired":{"a":1,"b":1},"reported":{"a":1,"b":1}}})"},
      {"local changed desired", R"({"desired":{"a":2,"b":1},"reported":{"a":1,"b":1}})", base, base, base,
       R"({"state":{"desired":{"a":2,"b":1},"reported":{"a":1,"b":1}}})"},
      {"cloud changed desired", base, R"({"desired":{"a":3,"b":1},"reported":{"a":1,"b":1}})", base, base,
       R"({"state":{"desired":{"a":3,"b":1},"reported":{"a":1,"b":1}}})"},
      {"both changed: cloud wins desired, local wins reported",
       R"({"desired":{"a":2,"b":1},"reported":{"a":2,"b":1}})",
       R"({"desired":{"a":3,"b":1},"reported":{"a":3,"b":1}})", base, base,
       R"({"state":{"desired":{"a":3,"b":1},"reported":{"a":2,"b":1}}})"},
      {"one side each in reported", R"({"desired":{"a":1,"b":1},"reported":{"a":2,"b":1}})",
       R"({"desired":{"a":1,"b":1},"reported":{"a":1,"b":3}})", base, base,
       R"({"state":{"desired":{"a":1,"b":1},"reported":{"a":2,"b":3}}})"},
      {"cloud deleted, local unchanged", base, R"({"desired":{"a":1},"reported":{"a":1}})", base, base,
       R"({"state":{"desired":{"a":1},"reported":{"a":1}}})"},
      {"local deleted, cloud changed", R"({"desired":{"a":1},"reported":{"a":1}})",
       R"({"desired":{"a":1,"b":5},"reported":{"a":1,"b":5}})", base, base,
       R"({"state":{"desired":{"a":1,"b":5},"reported":{"a":1}}})"},
      {"local added, cloud added another", R"({"desired":{"a":1,"b":1,"n":1}})",
       R"({"desired":{"a":1,"b":1,"m":2}})", R"({"desired":{"a":1,"b":1}})", R"({"desired":{"a":1,"b":1}})",
       R"({"state":{"desired":{"a":1,"b":1,"m":2,"n":1}}})"},
      {"first sync", R"({"desired":{"x":1},"reported":{"r":1}})", R"({"desired":{"y":2},"reported":{"r":9}})",
       std::nullopt, std::nullopt, R"({"state":{"desired":{"y":2},"reported":{"r":1}}})"},
      {"first sync, a side on one document only", R"({"reported":{"r":1}})", R"({"desired":{"y":2}})",
       std::nullopt, std::nullopt, R"({"state":{"desired":{"y":2},"reported":{"r":1}}})"},
      {"nested objects merge member by member", R"({"desired":{"o":{"p":2,"q":1,"i":{"z":1}}}})",
       R"({"desired":{"o":{"p":1,"q":3,"i":{"z":1,"w":4}}}})", R"({"desired":{"o":{"p":1,"q":1,"i":{"z":1}}}})",
       R"({"desired":{"o":{"p":1,"q":1,"i":{"z":1}}}})", R"({"state":{"desired":{"o":{"i":{"w":4,"z":1},"p":2,"q":3}}}})"},
      {"object against scalar is decided whole", R"({"desired":{"o":{"p":2}}})", R"({"desired":{"o":7}})",
       R"({"desired":{"o":{"p":1}}})", R"({"desired":{"o":{"p":1}}})", R"({"state":{"desired":{"o":7}}})"},
      {"arrays changed on both sides are taken whole from the owner",
       R"({"desired":{"v":[1,2,3]},"reported":{"v":[1,2,3]}})", R"({"desired":{"v":[0]},"reported":{"v":[0]}})",
       R"({"desired":{"v":[1,2]},"reported":{"v":[1,2]}})", R"({"desired":{"v":[1,2]},"reported":{"v":[1,2]}})",
       R"({"state":{"desired":{"v":[0]},"reported":{"v":[1,2,3]}}})"},
      {"array changed on one side", R"({"desired":{"v":[1,{"k":2}]}})", R"({"desired":{"v":[1]}})",
       R"({"desired":{"v":[1]}})", R"({"desired":{"v":[1]}})", R"({"state":{"desired":{"v":[1,{"k":2}]}}})"},
      {"an empty object stays", R"({"desired":{"e":{},"a":2}})", R"({"desired":{"e":{},"a":1}})",
       R"({"desired":{"e":{},"a":1}})", R"({"desired":{"e":{},"a":1}})", R"({"state":{"desired":{"a":2,"e":{}}}})"},
      {"no local document", std::nullopt, R"({"desired":{"y":2}})", std::nullopt, std::nullopt,
       R"({"state":{"desired":{"y":2}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = [](const std::optional<std::string>& s) { return s ? std::optional(FromState(*s)) : std::nullopt; };
    // SyncDoc takes plain pointers, so the documents are held in named optionals that outlive the
    // call and are built anew for each row.
    auto l = doc(c.local), cl = doc(c.cloud), lb = doc(c.localBase), cb = doc(c.cloudBase);
    auto merged = SyncDoc(l ? &*l : nullptr, cl ? &*cl : nullptr, lb ? &*lb : nullptr, cb ? &*cb : nullptr);
    // ASSERT, as the checks below dereference the result.
    ASSERT_TRUE(merged) << merged.error().Message();
    EXPECT_EQ(StateText(*merged), c.merged);
    EXPECT_EQ(merged->Version(), 0u);
    EXPECT_FALSE(merged->IsDeleted());
  }
}

TEST(SyncDoc, ALocalLeafWrittenAgainCountsAsChanged) {
  // Same value as the base, but its version grew: against a changed cloud leaf that is a
  // conflict, won by the cloud in desired and by the local side in reported.
  const std::string base = R"({"desired":{"a":1},"reported":{"a":1}})";
  ShadowJSONDoc local = FromState(base), localBase = FromState(base), cloudBase = FromState(base);
  ShadowJSONDoc cloud = FromState(R"({"desired":{"a":3},"reported":{"a":3}})");
  // Here the local leaves equal their base in value and version, so only the cloud has changed and
  // its 3 is taken on both sides, even in reported.
  auto merged = SyncDoc(&local, &cloud, &localBase, &cloudBase);
  ASSERT_TRUE(merged);
  EXPECT_EQ(StateText(*merged), R"({"state":{"desired":{"a":3},"reported":{"a":3}}})");

  // Local and cloud are built again, so that the second merge starts from documents the first one
  // was not given.
  local = FromState(base);
  cloud = FromState(R"({"desired":{"a":3},"reported":{"a":3}})");
  // Only the reported leaf is bumped, from 1 to 2. Desired still gets 3 because the cloud alone
  // changed it, while reported is now a conflict and keeps the local 1.
  local.root->stateN->reportedN.node->childrenNodesMap->at("a")->metadata.version = 2;
  merged = SyncDoc(&local, &cloud, &localBase, &cloudBase);
  ASSERT_TRUE(merged);
  EXPECT_EQ(StateText(*merged), R"({"state":{"desired":{"a":3},"reported":{"a":1}}})");
}

TEST(SyncDoc, SidesMissingOnBothDocumentsStayNoneWhateverTheBasesHold) {
  ShadowJSONDoc local = FromState(R"({"reported":{"r":1}})");
  ShadowJSONDoc cloud = FromState(R"({"reported":{"r":1}})");
  // The base still has d in desired. That must not bring the side back, nor turn it into an empty
  // object.
  ShadowJSONDoc base = FromState(R"({"desired":{"d":1},"reported":{"r":1}})");
  // As in a document built from a request that has no desired state.
  local.root->stateN->desiredN.node = nullptr;
  // FromState leaves an empty tree for a side the text lacks, so the pointer has to be cleared by
  // hand to get a side that is none.
  cloud.root->stateN->desiredN.node = nullptr;
  auto merged = SyncDoc(&local, &cloud, &base, &base);
  ASSERT_TRUE(merged);
  // The text below cannot tell an empty side from none, as both are left out of it, so the node
  // itself is checked as well.
  EXPECT_EQ(merged->root->stateN->desiredN.node, nullptr);
  EXPECT_EQ(StateText(*merged), R"({"state":{"reported":{"r":1}}})");
}

TEST(SyncNode, OwnersOtherThanLocalAndCloudAreRefused) {
  NodePtr one = NewLeaf(1.0), two = NewLeaf(2.0);
  EXPECT_EQ(*resolveConflict(one, two, kLocalOwner), one);
  EXPECT_EQ(*resolveConflict(one, two, kCloudOwner), two);
  // 2 is neither of the two owner constants; the refusal names the number it was given.
  auto bad = resolveConflict(one, two, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unsupported owner 2");
  // Nothing changed: the owner still picks the side.
  auto unchanged = SyncNode(one, one, one, one, -1);
  // The same node stands for both sides and both bases, so there is no conflict to settle, yet -1
  // is still refused.
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().Message(), "Unsupported owner -1");
  // With both sides null the answer is null before the owner matters, so 9 is not refused here.
  EXPECT_EQ(*SyncNode(nullptr, nullptr, one, one, 9), nullptr);
}

std::string RequestText(const std::optional<ShadowRequest>& req) {
  // The placeholder is not JSON, so a request that was not made cannot be mistaken for an empty
  // one.
  if (!req) return "<none>";
  auto text = req->Marshal();
  return text ? *text : text.error().Message();
}

TEST(MakeUpdateRequest, CarriesWhatTheCurrentDocumentLacks) {
  ShadowJSONDoc current = FromState(R"({"desired":{"a":1,"b":2},"reported":{"r":[1,2]}})", 7);
  ShadowJSONDoc target = FromState(R"({"desired":{"a":1,"c":3},"reported":{"r":[1,2]}})", 9);
  auto req = MakeUpdateRequest(&current, target);
  ASSERT_TRUE(req);
  // Leaf by leaf: a is equal and left out, b exists only in the current document and is sent as
  // null to delete it, c is new and sent with its value. Reported is equal on both, so the whole
  // side is left out.
  EXPECT_EQ(RequestText(*req), R"({"state":{"desired":{"b":null,"c":3}}})");
  // The versions 7 and 9 differ, but a request made against a current document carries none.
  EXPECT_FALSE((*req)->hasVersion);
  EXPECT_TRUE((*req)->clientToken.empty());

  // Equal states give no request at all, although the versions 7 and 3 differ. The outer result
  // succeeds and the optional inside it is empty.
  auto same = MakeUpdateRequest(&current, FromState(R"({"desired":{"a":1,"b":2},"reported":{"r":[1,2]}})", 3));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
}

TEST(MakeUpdateRequest, WithoutACurrentDocumentCarriesTheWholeTargetAndItsVersion) {
  ShadowJSONDoc target = FromState(R"({"desired":{"a":1},"reported":{"b":"x"}})", 4);
  auto req = MakeUpdateRequest(nullptr, target);
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->has_value());
  EXPECT_TRUE((*req)->hasVersion);
  EXPECT_EQ(RequestText(*req), R"({"state":{"desired":{"a":1},"reported":{"b":"x"}},"version":4})");

  ShadowJSONDoc stateless;
  // Without a current document there is nothing a missing state could clear, so the call fails;
  // the next test shows the same target accepted when there is one.
  stateless.root->stateN.reset();
  auto invalid = MakeUpdateRequest(nullptr, stateless);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(kBadRequestError));
  EXPECT_EQ(invalid.error().Message(), "Invalid JSON");
}

TEST(MakeUpdateRequest, ATargetWithoutStateClearsTheCurrentOne) {
  ShadowJSONDoc current = FromState(R"({"desired":{"a":1}})", 2);
  ShadowJSONDoc target;
  target.root->stateN.reset();
  auto req = MakeUpdateRequest(&current, target);
  ASSERT_TRUE(req);
  ASSERT_TRUE(req->has_value());
  // The request's state is an explicit null, which clears both sides when applied, and not an
  // empty object, which would change nothing.
  EXPECT_TRUE((*req)->state->IsNull());
  // The request is applied to the current document in place, so the check after it looks at the
  // same object.
  ASSERT_TRUE(UpdateDocWithRequest(*current.root, **req));
  EXPECT_TRUE(current.IsEmpty());
}

// Random state trees over a few names, so that two of them overlap in interesting ways:
// objects up to three levels below a side, a few members each, scalars and short arrays.
class TreeGen {
 public:
  explicit TreeGen(uint32_t seed) : rng_(seed) {}

  // Each side is left out with a chance of one in four, so that sides missing on one or both
  // documents occur as well.
  std::string State() {
    std::string out = "{";
    bool first = true;
    for (const char* side : {"desired", "reported"}) {
      if (pick(4) == 0) continue;
      if (!first) out += ",";
      first = false;
      out += std::string("\"") + side + "\":" + Object(0);
    }
    return out + "}";
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Object(int depth) {
    std::string out = "{";
    // None to four members, drawn from the names a to d, which makes empty objects, overlaps and
    // repeated names common.
    const int members = pick(5);
    bool first = true;
    for (int i = 0; i < members; ++i) {
      if (!first) out += ",";
      first = false;
      // Repeated names: the last one counts, as in every JSON object we read.
      out += "\"" + std::string(1, static_cast<char>('a' + pick(4))) + "\":" + Value(depth + 1);
    }
    return out + "}";
  }

  std::string Value(int depth) {
    // Below depth 3 two of the seven draws, 5 and 6, nest another object; at depth 3 only 0 to 4
    // can be drawn, which ends the recursion.
    switch (pick(depth < 3 ? 7 : 5)) {
      case 0: return std::to_string(pick(3));
      case 1: return "\"s" + std::to_string(pick(3)) + "\"";
      case 2: return pick(2) ? "true" : "false";
      case 3: return std::to_string(pick(3)) + ".5";
      case 4: {
        std::string out = "[";
        for (int n = pick(3), i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(pick(3));
        return out + "]";
      }
      default: return Object(depth);
    }
  }

  std::mt19937 rng_;
};

TEST(MakeUpdateRequest, AppliedToTheCurrentDocumentGivesTheTarget) {
  // A fixed seed gives the same sequence of trees on each run with a given standard library, so a
  // failing case can be repeated.
  TreeGen gen(20261215);
  for (int i = 0; i < 400; ++i) {
    const std::string from = gen.State();
    // Both trees are drawn even when no current document is used, so the later cases do not depend
    // on which ones are fresh.
    const std::string to = gen.State();
    const bool fresh = i % 10 == 0;  // now and then no current document at all
    SCOPED_TRACE("case " + std::to_string(i) + ": " + (fresh ? std::string("none") : from) + " -> " + to);
    ShadowJSONDoc current = fresh ? ShadowJSONDoc() : FromState(from, 5);
    ShadowJSONDoc target = FromState(to, 8);
    auto req = MakeUpdateRequest(fresh ? nullptr : &current, target);
    ASSERT_TRUE(req) << req.error().Message();
    // No request means the states are already equal, and the comparison below must then hold for
    // the untouched document. In a fresh case the request goes onto an empty document.
    if (req->has_value()) {
      ASSERT_TRUE(UpdateDocWithRequest(*current.root, **req));
    }
    auto equal = CompareShadowState(&current, &target);
    ASSERT_TRUE(equal);
    ASSERT_TRUE(*equal) << StateText(current) << " != " << StateText(target);
  }
}

}  // namespace
}  // namespace fg::components::shadowservice
