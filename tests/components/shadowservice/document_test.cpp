/*
 * Checks how a shadow document is read from JSON, written back in its several forms, limited,
 * compared and versioned. Most tests turn text into a ShadowJSONDoc through MustParse or
 * ParseShadowJSONDoc and then compare exact bytes or exact error texts. Within a document one tree
 * holds the state, and its leaves carry a timestamp and a version beside their value; writing
 * spreads that tree over "state", "metadata" and "fgFlv", and reading joins the three again. Nodes
 * that parsing cannot yield, such as a NaN leaf or a deleted one, are built by hand.
 */
#include "components/shadowservice/document.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "components/shadowservice/errors.h"
#include "support/log_capture.h"

namespace fg::components::shadowservice {
namespace {

// A failed parse is recorded together with the input but does not stop the test, which goes on
// with whatever the document then holds.
ShadowJSONDoc MustParse(std::string_view bytes) {
  ShadowJSONDoc doc;
  auto st = ParseShadowJSONDoc(bytes, doc);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message()) << " in " << bytes;
  return doc;
}

// One input and the exact bytes of each form it must be written in. The written forms have sorted
// members and no white space, so any change in order, escaping or number format shows up.
struct FormCase {
  std::string name;
  std::string input;
  // Holds no leaf versions. At version 0 it drops "metadata" and "version" too, which is why the
  // second case expects the state alone.
  std::string external;
  // The external form plus a "delta" inside the state, present just when desired has something
  // that reported lacks or holds differently.
  std::string externalWithDelta;
  // The full form: leaf versions, "isDeleted" and "version" are written even when they are false
  // or 0.
  std::string internal;
  // The internal form without "isDeleted", so a deleted document read back from it is no longer
  // marked as deleted.
  std::string sync;
  std::string stateOnly;
};

// The trees of the first case, shared by its forms.
#define STATE_A                                                                                  \
  R"({"desired":{"a":1.5,"e":{},"m":1e-7,"n":1e+21,"z":[1,null,{"q":true}]},)"                  \
  R"("reported":{"a":"\u003c\u0026\u003e\u2028","b":2,"n":1e+21}})"
// What desired holds beyond reported: "a" differs, "e", "m" and "z" are missing there, and "n" is
// equal on both sides and so left out. "b" exists in reported alone and does not count.
#define DELTA_A R"({"a":1.5,"e":{},"m":1e-7,"z":[1,null,{"q":true}]})"
// Mirrors the shape of the state: each leaf, null included, becomes an object with its timestamp,
// arrays keep one entry per element, and the empty object "e" stays empty.
#define STAMPS_A                                                                                 \
  R"({"desired":{"a":{"timestamp":4},"e":{},"m":{"timestamp":6},"n":{"timestamp":5},)"           \
  R"("z":[{"timestamp":1},{"timestamp":2},{"q":{"timestamp":3}}]},)"                             \
  R"("reported":{"a":{"timestamp":10},"b":{"timestamp":20},"n":{"timestamp":30}}})"
// The same shape as the timestamps, with a version at each leaf. The numbers differ from the
// timestamps, so a mix-up of the two trees would be seen.
#define VERSIONS_A                                                                               \
  R"({"desired":{"a":{"version":9},"e":{},"m":{"version":3},"n":{"version":2},)"                 \
  R"("z":[{"version":1},{"version":1},{"q":{"version":1}}]},)"                                   \
  R"("reported":{"a":{"version":8},"b":{"version":7},"n":{"version":4}}})"

const FormCase kForms[] = {
    {"every kind of leaf, unsorted input with white space",
     R"({"version": 5, "isDeleted": false,
         "state": {"reported": {"b": 2, "n": 1e21, "a": "<&>)" "\xE2\x80\xA8" R"("},
                   "desired": {"z": [1, null, {"q": true}], "n": 1000000000000000000000, "a": 1.5, "e": {}, "m": 0.0000001}},
         "metadata": {"reported": {"b": {"timestamp": 20}, "a": {"timestamp": 10}, "n": {"timestamp": 30}},
                      "desired": {"z": [{"timestamp": 1}, {"timestamp": 2}, {"q": {"timestamp": 3}}],
                                  "a": {"timestamp": 4}, "e": {}, "n": {"timestamp": 5}, "m": {"timestamp": 6}}},
         "fgFlv": {"reported": {"b": {"version": 7}, "a": {"version": 8}, "n": {"version": 4}},
                   "desired": {"z": [{"version": 1}, {"version": 1}, {"q": {"version": 1}}],
                               "a": {"version": 9}, "e": {}, "n": {"version": 2}, "m": {"version": 3}}}})",
     R"({"metadata":)" STAMPS_A R"(,"state":)" STATE_A R"(,"version":5})",
     R"({"metadata":)" STAMPS_A
     R"(,"state":{"delta":)" DELTA_A R"(,"desired":{"a":1.5,"e":{},"m":1e-7,"n":1e+21,"z":[1,null,{"q":true}]},)"
     R"("reported":{"a":"\u003c\u0026\u003e\u2028","b":2,"n":1e+21}},"version":5})",
     R"({"fgFlv":)" VERSIONS_A R"(,"isDeleted":false,"metadata":)" STAMPS_A R"(,"state":)" STATE_A R"(,"version":5})",
     R"({"fgFlv":)" VERSIONS_A R"(,"metadata":)" STAMPS_A R"(,"state":)" STATE_A R"(,"version":5})",
     R"({"state":)" STATE_A "}"},
    {"version 0: an empty array stays, an empty object goes, a deleted document",
     R"({"state":{"desired":[],"reported":{}},"version":0,"isDeleted":true})",
     R"({"state":{"desired":[]}})",
     R"({"state":{"delta":[],"desired":[]}})",
     R"({"fgFlv":{"desired":[]},"isDeleted":true,"metadata":{"desired":[]},"state":{"desired":[]},"version":0})",
     R"({"fgFlv":{"desired":[]},"metadata":{"desired":[]},"state":{"desired":[]},"version":0})",
     R"({"state":{"desired":[]}})"},
    {"no state at all",
     R"({"version":2,"state":null})",
     R"({"metadata":{},"state":{},"version":2})",
     R"({"metadata":{},"state":{},"version":2})",
     R"({"fgFlv":{},"isDeleted":false,"metadata":{},"state":{},"version":2})",
     R"({"fgFlv":{},"metadata":{},"state":{},"version":2})",
     R"({"state":{}})"},
    {"scalar sides, desired equal to reported: no delta",
     R"({"state":{"desired":"on","reported":"on"},"version":4294967295,
         "metadata":{"desired":{"timestamp":7},"reported":{"timestamp":8}}})",
     R"({"metadata":{"desired":{"timestamp":7},"reported":{"timestamp":8}},"state":{"desired":"on","reported":"on"},"version":4294967295})",
     R"({"metadata":{"desired":{"timestamp":7},"reported":{"timestamp":8}},"state":{"desired":"on","reported":"on"},"version":4294967295})",
     R"({"fgFlv":{"desired":{"version":1},"reported":{"version":1}},"isDeleted":false,"metadata":{"desired":{"timestamp":7},"reported":{"timestamp":8}},"state":{"desired":"on","reported":"on"},"version":4294967295})",
     R"({"fgFlv":{"desired":{"version":1},"reported":{"version":1}},"metadata":{"desired":{"timestamp":7},"reported":{"timestamp":8}},"state":{"desired":"on","reported":"on"},"version":4294967295})",
     R"({"state":{"desired":"on","reported":"on"}})"},
};

TEST(ShadowDocumentForms, EveryFormIsWrittenByteForByte) {
  for (const auto& c : kForms) {
    SCOPED_TRACE(c.name);
    ShadowJSONDoc doc = MustParse(c.input);
    // A failed write turns into the text "<error>", which matches no expected form, so it is
    // reported as a mismatch and the loop goes on.
    EXPECT_EQ(doc.Marshal().value_or("<error>"), c.external);
    EXPECT_EQ(doc.String(), c.external);
    EXPECT_EQ(Marshal(doc.WrapIncludeDelta()).value_or("<error>"), c.externalWithDelta);
    EXPECT_EQ(doc.InternalMarshal().value_or("<error>"), c.internal);
    EXPECT_EQ(doc.SyncManagerString(), c.sync);
    // Writing the root node alone gives the state without metadata, versions or document version;
    // the size limit is measured on this form.
    EXPECT_EQ(Marshal(doc.root.get()).value_or("<error>"), c.stateOnly);

    // The internal and sync forms read back to the same document; so does the external form
    // when it carries a version (leaf versions aside, which it does not hold).
    EXPECT_EQ(MustParse(c.internal).InternalMarshal().value_or("<error>"), c.internal);
    EXPECT_EQ(MustParse(c.sync).SyncManagerString(), c.sync);
    // At version 0 the external form has no "version" member, and a document without one is
    // refused by the parser.
    if (doc.Version() != 0) {
      EXPECT_EQ(MustParse(c.external).String(), c.external);
    }
    ShadowJSONDoc copy = doc.Clone();
    EXPECT_EQ(copy.InternalMarshal().value_or("<error>"), c.internal);
  }
}

TEST(ShadowDocumentForms, ADocumentWithoutStateLeavesStateOut) {
  ShadowJSONDoc doc = MustParse(R"({"state":{"desired":{"a":1}},"version":3})");
  // A null state is not the same as an empty one: "state" disappears from each form, while
  // "metadata" and "fgFlv" are still written, as empty objects.
  doc.root->stateN = nullptr;
  EXPECT_TRUE(doc.IsEmpty());
  EXPECT_EQ(doc.String(), R"({"metadata":{},"version":3})");
  EXPECT_EQ(doc.InternalMarshal().value_or(""), R"({"fgFlv":{},"isDeleted":false,"metadata":{},"version":3})");
  EXPECT_EQ(Marshal(doc.root.get()).value_or(""), "{}");
  // Puts an empty state in place of the null one, so "state" is written again; the document's
  // version 3 stays.
  doc.NukeState();
  EXPECT_EQ(doc.String(), R"({"metadata":{},"state":{},"version":3})");
}

TEST(ShadowDocumentForms, ClonesAreIndependent) {
  ShadowJSONDoc doc = MustParse(R"({"state":{"desired":{"a":{"b":1}}},"version":2,
      "metadata":{"desired":{"a":{"b":{"timestamp":9}}}},"fgFlv":{"desired":{"a":{"b":{"version":6}}}}})");
  // The copy is changed deep down, below "a", and not just at the top. A clone that shared its
  // child maps would lose "b" in the original as well, along with its timestamp and version.
  ShadowJSONDoc copy = doc.Clone();
  (*copy.root->stateN->desiredN.node->childrenNodesMap)["a"]->childrenNodesMap->clear();
  copy.SetVersion(7);
  EXPECT_EQ(doc.InternalMarshal().value_or(""),
            R"({"fgFlv":{"desired":{"a":{"b":{"version":6}}}},"isDeleted":false,"metadata":{"desired":{"a":{"b":{"timestamp":9}}}},"state":{"desired":{"a":{"b":1}}},"version":2})");
}

struct ParseCase {
  std::string input;
  std::string want;  // the internal form read, or the error text
  // Left empty, it means the parse either succeeds or fails with an error that must not count as
  // rejectable.
  std::optional<ErrorKind> kind = std::nullopt;
};

TEST(ShadowDocumentParse, NumbersAndMissingMetadataReadAsTheRulesSay) {
  // Metadata and fgFlv may be missing altogether, but once given for a side that has content they
  // must match its leaves one to one; a missing or an extra entry is an error. Version limits lie
  // at 32 bits, so 4294967295 passes and 4294967296 does not. The large integer is held as a
  // double, which keeps about 17 significant digits: 12345678901234567890 is written as
  // 12345678901234567000.
  const ParseCase cases[] = {
      // Fractions of a version are dropped; no metadata or fgFlv leaves timestamps 0, versions 1.
      {R"({"state":{"reported":{"a":[true]}},"version":3.7})",
       R"({"fgFlv":{"reported":{"a":[{"version":1}]}},"isDeleted":false,"metadata":{"reported":{"a":[{"timestamp":0}]}},"state":{"reported":{"a":[true]}},"version":3})"},
      // Timestamps past 64 bits are clamped; a repeated member keeps its last value; "delta" and a
      // non-boolean "isDeleted" are ignored.
      {R"({"state":{"desired":{"a":1,"a":2,"b":3},"delta":{"x":1}},"isDeleted":"yes","version":1,
          "metadata":{"desired":{"a":{"timestamp":1e30},"b":{"timestamp":-1e30}}},
          "fgFlv":{"desired":{"a":{"version":4294967295},"b":{"version":2.5}}}})",
       R"({"fgFlv":{"desired":{"a":{"version":4294967295},"b":{"version":2}}},"isDeleted":false,)"
       R"("metadata":{"desired":{"a":{"timestamp":9223372036854775807},"b":{"timestamp":-9223372036854775808}}},)"
       R"("state":{"desired":{"a":2,"b":3}},"version":1})"},
      // Metadata of an empty side is not paired; an integer too big for 64 bits reads as a number.
      {R"({"state":{"desired":{},"reported":{"big":12345678901234567890}},"version":0,
          "metadata":{"desired":"junk","reported":{"big":{"timestamp":5.9}}}})",
       R"({"fgFlv":{"reported":{"big":{"version":1}}},"isDeleted":false,"metadata":{"reported":{"big":{"timestamp":5}}},"state":{"reported":{"big":12345678901234567000}},"version":0})"},
      {"null", "Document does not contain version number"},
      {R"({"state":{}})", "Document does not contain version number"},
      {R"({"state":{},"version":"1"})", "Document does not contain version number"},
      {R"([{"version":1}])", "Invalid JSON", kBadRequestError},
      {R"({"version":1)", "Invalid JSON", kBadRequestError},
      {"", "Invalid JSON", kBadRequestError},
      // Non-finite numbers have no place in a document.
      {R"({"version":1e400})", "Invalid JSON", kBadRequestError},
      {R"({"state":{"desired":{"a":-1e999}},"version":1})", "Invalid JSON", kBadRequestError},
      {R"({"state":5,"version":1})", "State node must be an object", kBadRequestError},
      {R"({"state":[],"version":1})", "State node must be an object", kBadRequestError},
      {R"({"state":{},"version":4294967296})", "Invalid version", kBadRequestError},
      {R"({"state":{},"version":-1})", "Invalid version", kBadRequestError},
      {R"({"state":{"desired":{"a":1}},"version":1,"fgFlv":{"desired":{"a":{"version":4294967296}}}})",
       "Invalid version", kBadRequestError},
      {R"({"state":{"desired":{"a":1}},"version":1,"metadata":{"desired":{"a":{}}}})",
       "Failed to locate timestamp for shadow json."},
      {R"({"state":{"desired":{"a":1}},"version":1,"fgFlv":{"desired":{"a":{}}}})",
       "Failed to locate FLV for shadow json."},
      // A leaf without an entry, and an entry without a leaf.
      {R"({"state":{"desired":{"a":1,"b":2}},"version":1,"metadata":{"desired":{"a":{"timestamp":1}}}})",
       "Failed to locate timestamp for shadow json."},
      {R"({"state":{"desired":{"a":1}},"version":1,"metadata":{"desired":{"a":{"timestamp":1},"b":{"timestamp":1}}}})",
       "Failed to locate timestamp for shadow json."},
      {R"({"state":{"desired":[1,2]},"version":1,"fgFlv":{"desired":[{"version":1}]}})",
       "Failed to locate FLV for shadow json."},
  };
  for (const auto& c : cases) {
    ShadowJSONDoc doc;
    auto st = ParseShadowJSONDoc(c.input, doc);
    // The parse result decides how want is read. An input that should fail but parses is still
    // caught, since its internal form cannot equal an error text.
    if (st) {
      EXPECT_EQ(doc.InternalMarshal().value_or("<error>"), c.want) << c.input;
      continue;
    }
    EXPECT_EQ(st.error().Message(), c.want) << c.input;
    if (c.kind) {
      EXPECT_TRUE(st.error().Is(*c.kind)) << c.input;
    } else {
      // Errors without a kind in the table are plain ones, unlike the bad requests above, and
      // IsRejectable has to tell them apart.
      EXPECT_FALSE(IsRejectable(st.error())) << c.input;
    }
  }
}

// For errors whose explanation is expected in the log: the tests check the kind on the returned
// error and the wording on the captured lines.
class ShadowDocumentLogs : public fg::testing::LoggingTest {
 protected:
  void SetUp() override { log_ = &CaptureLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }
  fg::testing::LogCapture* log_ = nullptr;
};

TEST_F(ShadowDocumentLogs, MetadataOfTheWrongTypeIsAnInternalError) {
  // Here the entry exists but holds a string or a boolean where a number belongs. That gives an
  // internal error, whereas a missing entry gives the plain "Failed to locate" error of the table
  // above.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"state":{"desired":{"a":1}},"version":1,"metadata":{"desired":{"a":{"timestamp":"x"}}}})",
       "Shadow service internal error: unable to extract timestamp value."},
      {R"({"state":{"desired":{"a":1}},"version":1,"fgFlv":{"desired":{"a":{"version":true}}}})",
       "Shadow service internal error: unable to assert version value."},
  };
  for (const auto& [input, logged] : cases) {
    ShadowJSONDoc doc;
    auto st = ParseShadowJSONDoc(input, doc);
    ASSERT_FALSE(st) << input;
    EXPECT_TRUE(st.error().Is(kInternalServerError));
    EXPECT_TRUE(log_->Contains(logged)) << logged;
  }
}

TEST_F(ShadowDocumentLogs, AValueThatCannotBeWrittenFailsTheComparison) {
  // JSON has no NaN and the parser refuses non-finite numbers, so the leaf is made directly. Since
  // comparison works on the written form, a value that cannot be written has to give an error and
  // not a plain "not equal".
  NodePtr bad = NewLeaf(std::nan(""));
  auto eq = compare(bad, NewLeaf(1.0));
  ASSERT_FALSE(eq);
  EXPECT_TRUE(eq.error().Is(kInternalServerError));
  EXPECT_TRUE(log_->Contains("Shadow service internal error: unable to marshal json. json: unsupported value: NaN"));
}

// Five objects nested in desired (a to e) with f inside e: f is a scalar at depth 6.
std::string nested(std::string_view f) {
  // Eight braces are opened before f: seven close e up to the state, and the last closes the
  // document after its version.
  return std::string(R"({"state":{"desired":{"a":{"b":{"c":{"d":{"e":{"f":)") + std::string(f) + "}}}}}}},\"version\":1}";
}

TEST(ShadowDocumentLimits, ObjectsAndArraysNestFiveDeepBelowASide) {
  // The side itself sits at depth 0, so e is at depth 5 and f at depth 6. A scalar or null may
  // stand there, but an object or array may not, even an empty one. Arrays count alike: with six
  // brackets the innermost array is at depth 5 and passes, with seven it is at depth 6 and fails.
  const std::pair<std::string, bool> cases[] = {
      {nested("1"), true},
      {nested("{}"), false},
      {nested("[]"), false},
      {nested("null"), true},
      {R"({"state":{"reported":[[[[[[1]]]]]]},"version":1})", true},
      {R"({"state":{"reported":[[[[[[[]]]]]]]},"version":1})", false},
  };
  for (const auto& [input, ok] : cases) {
    ShadowJSONDoc doc;
    auto st = ParseShadowJSONDoc(input, doc);
    EXPECT_EQ(static_cast<bool>(st), ok) << input;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kBadRequestError));
      EXPECT_EQ(st.error().Message(), "JSON contains too many levels of nesting; maximum is 6");
    }
  }
  // A request's state starts one level up, so its sides sit at depth 0 too.
  auto tree = ParseNode(R"({"desired":{"a":{"b":{"c":{"d":{"e":{"f":1}}}}}}})");
  ASSERT_TRUE(tree);
  // The second argument is the depth given to the node passed in. Starting at -1 puts desired at 0
  // and the scalar f at 6, which is allowed; starting at 0 moves e, an object, to depth 6, and the
  // same tree is refused.
  EXPECT_TRUE(validateDepth(*tree, -1));
  EXPECT_FALSE(validateDepth(*tree, 0));
}

TEST(ShadowDocumentLimits, TheStateFormMayTakeUpTo8192Bytes) {
  // The size is that of the written form: each "<" takes six bytes there.
  const std::string frame = R"({"state":{"desired":{"a":"<"}}})";
  // The frame has 31 characters and its "<" grows by five when written, making 36 bytes, so 8156
  // more characters reach 8192 exactly. Measuring the input text instead would come out five bytes
  // short.
  const size_t fill = 8192 - (frame.size() + 5);
  for (size_t extra : {0, 1}) {
    std::string value = "<" + std::string(fill + extra, 'x');
    ShadowJSONDoc doc = MustParse(R"({"version":1,"state":{"desired":{"a":")" + value + R"("}}})");
    // Confirms the arithmetic above before the limit is tested, so that a change in escaping fails
    // here and not as a puzzling size error.
    ASSERT_EQ(Marshal(doc.root.get()).value_or("").size(), 8192 + extra);
    // The bound is inclusive: 8192 bytes pass and 8193 are too large.
    auto st = doc.validateSize();
    EXPECT_EQ(static_cast<bool>(st), extra == 0);
    if (!st) {
      EXPECT_TRUE(st.error().Is(kPayloadTooLargeError));
    }
  }
}

// Version 0 is what a deleted document gets, so counting must not land on it: 4294967295 plus one
// would wrap to 0 in 32 bits and has to become 1. A deleted document goes to 0 from any version, 7
// and 0 alike.
TEST(ShadowDocument, NewMetadataVersionCountsUpWrapsToOneAndZeroesDeletedDocuments) {
  struct Case {
    uint32_t version;
    bool deleted;
    uint32_t want;
  };
  const Case cases[] = {{0, false, 1}, {5, false, 6}, {4294967295u, false, 1}, {7, true, 0}, {0, true, 0}};
  for (const auto& c : cases) {
    ShadowJSONDoc doc;
    doc.SetVersion(c.version);
    doc.metadata.isDeleted = c.deleted;
    doc.NewMetadataVersion();
    EXPECT_EQ(doc.Version(), c.want) << c.version << " " << c.deleted;
  }
}

TEST(ShadowDocument, StatesCompareByTheirWrittenForm) {
  ShadowJSONDoc a = MustParse(R"({"state":{"desired":{"x":1,"y":{"p":[1,2]}}},"version":1})");
  // Differs from the first document in member order, in 1.0 against 1, in an empty reported side
  // and in its version, none of which counts for the state. The next document swaps two array
  // elements, and that order does count.
  ShadowJSONDoc sameOtherOrder = MustParse(R"({"state":{"desired":{"y":{"p":[1,2]},"x":1.0},"reported":{}},"version":9})");
  ShadowJSONDoc other = MustParse(R"({"state":{"desired":{"x":1,"y":{"p":[2,1]}}},"version":1})");
  // Cloned first, so that dropping the state here leaves the first document whole for the other
  // cases.
  ShadowJSONDoc noState = a.Clone();
  noState.root->stateN = nullptr;
  ShadowJSONDoc noRoot;
  noRoot.root = nullptr;

  // Pointers, because a missing document is a valid input: two missing ones are equal, and one
  // against a real document is not.
  struct Case {
    const ShadowJSONDoc* x;
    const ShadowJSONDoc* y;
    bool equal;
  };
  const Case cases[] = {
      {&a, &sameOtherOrder, true}, {&a, &other, false},       {nullptr, nullptr, true},
      {&a, nullptr, false},        {nullptr, &a, false},      {&noState, &noState, true},
      {&noState, &a, false},
  };
  for (const auto& c : cases) {
    auto eq = CompareShadowState(c.x, c.y);
    ASSERT_TRUE(eq);
    EXPECT_EQ(*eq, c.equal);
  }
  // A document without a root cannot be compared at all, so this is an error and not false; the
  // message says which side lacks it. A null state under an existing root, as in the table, still
  // compares normally.
  auto eq = CompareShadowState(&a, &noRoot);
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error().Message(),
            "cannot compare doc with missing root node. doc missing root: false, compared missing root: true");
}

TEST(ShadowDocument, EmptinessFollowsTheRules) {
  // Null sides and empty objects count as nothing, but an empty array, false and an empty string
  // are content. So is a member whose value is an empty object, since the side then has a member.
  const std::pair<std::string, bool> cases[] = {
      {R"({"state":{},"version":1})", true},
      {R"({"state":{"desired":{},"reported":null},"version":1})", true},
      {R"({"state":{"desired":[]},"version":1})", false},
      {R"({"state":{"reported":false},"version":1})", false},
      {R"({"state":{"reported":""},"version":1})", false},
      {R"({"state":{"reported":{"a":{}}},"version":1})", false},
  };
  for (const auto& [input, empty] : cases) EXPECT_EQ(MustParse(input).IsEmpty(), empty) << input;

  NodePtr obj = NewObjectNode();
  NodePtr gone = NewLeaf(1.0);
  // The leaf stays in the parent's map and is merely marked. Both the emptiness check and the
  // written form must look at the mark, not at the size of the map, which is 1 here.
  gone->metadata.isDeleted = true;
  (*obj->childrenNodesMap)["a"] = gone;
  EXPECT_TRUE(isEmpty(obj));
  EXPECT_EQ(String(obj), "{}");
}

}  // namespace
}  // namespace fg::components::shadowservice
