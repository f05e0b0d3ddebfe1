// Deep copies, equality, values by search expression and setting by path over shapes described
// by their field descriptors: names exact first and then in any letter case, indices past either
// end skipped (never read or written out of bounds), alternatives, projections.
#include "cloudsdk/reflection/reflection.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace fg::cloudsdk::reflection {
namespace {

using protocol::Describe;

struct Inner {
  std::optional<std::string> Name;
  std::optional<int64_t> N;
  static const ShapeInfo& Shape();
};

struct Outer {
  std::optional<std::string> NextToken;
  std::optional<std::string> NEXTTOKEN;  // differs from NextToken only in letter case
  std::optional<bool> IsTruncated;
  std::shared_ptr<Inner> Nested;
  std::optional<std::vector<std::optional<Inner>>> Items;
  std::optional<std::vector<std::string>> Names;
  std::optional<std::map<std::string, std::string>> Tags;
  std::optional<std::vector<std::vector<int64_t>>> Grid;
  std::optional<std::map<std::string, std::optional<Inner>>> Kids;
  std::optional<std::vector<std::string>> Empty;
  static const ShapeInfo& Shape();
};

const ShapeInfo& Inner::Shape() {
  static const FieldInfo fields[] = {Describe<&Inner::Name>("Name", {}), Describe<&Inner::N>("N", {})};
  static const ShapeInfo s{"Inner", fields, false, &protocol::MakeShape<Inner>, &protocol::DestroyShape<Inner>};
  return s;
}

const ShapeInfo& Outer::Shape() {
  static const FieldInfo fields[] = {
      Describe<&Outer::NextToken>("NextToken", {}),
      Describe<&Outer::NEXTTOKEN>("NEXTTOKEN", {}),
      Describe<&Outer::IsTruncated>("IsTruncated", {}),
      Describe<&Outer::Nested>("Nested", {}, &Inner::Shape()),
      Describe<&Outer::Items>("Items", {}, &Inner::Shape()),
      Describe<&Outer::Names>("Names", {}),
      Describe<&Outer::Tags>("Tags", {}),
      Describe<&Outer::Grid>("Grid", {}),
      Describe<&Outer::Kids>("Kids", {}, &Inner::Shape()),
      Describe<&Outer::Empty>("Empty", {}),
  };
  static const ShapeInfo s{"Outer", fields, false, &protocol::MakeShape<Outer>, &protocol::DestroyShape<Outer>};
  return s;
}

Outer sample() {
  Outer o;
  o.NextToken = "t1";
  o.NEXTTOKEN = "T2";
  o.IsTruncated = false;
  o.Nested = std::make_shared<Inner>(Inner{"nested", 7});
  o.Items = std::vector<std::optional<Inner>>{Inner{"a", 1}, std::nullopt, Inner{"c", 3}};
  o.Names = std::vector<std::string>{"x", "y"};
  o.Tags = std::map<std::string, std::string>{{"k", "v"}};
  o.Grid = std::vector<std::vector<int64_t>>{{1, 2}, {3}};
  o.Kids = std::map<std::string, std::optional<Inner>>{{"p", Inner{"kid-p", 1}}, {"q", std::nullopt}, {"r", Inner{"kid-r", {}}}};
  o.Empty = std::vector<std::string>{};
  return o;
}

std::string text(const ValueRef& r) {
  auto s = ScalarAt(r);
  if (!s) return r.IsRecord() ? "<record>" : r.IsList() ? "<list>" : r.IsMap() ? "<map>" : "<none>";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) return fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return "<other>";
      },
      *s);
}

TEST(CopyOf, CopiesNestedRecordsListsAndMapsSoNothingIsShared) {
  Outer o = sample();
  std::shared_ptr<Outer> c = CopyOf(o);
  EXPECT_TRUE(DeepEqual(Outer::Shape(), &o, c.get()));
  ASSERT_TRUE(c->Nested);
  EXPECT_NE(c->Nested.get(), o.Nested.get());
  c->Nested->Name = "changed";
  (*c->Items)[0]->Name = "changed";
  (*c->Tags)["k"] = "changed";
  EXPECT_EQ(*o.Nested->Name, "nested");
  EXPECT_EQ(*(*o.Items)[0]->Name, "a");
  EXPECT_EQ(o.Tags->at("k"), "v");
  EXPECT_FALSE(DeepEqual(Outer::Shape(), &o, c.get()));
}

TEST(DeepEqual, AbsentDiffersFromPresentButEmpty) {
  Outer a, b;
  EXPECT_TRUE(DeepEqual(Outer::Shape(), &a, &b));
  b.Names = std::vector<std::string>{};
  EXPECT_FALSE(DeepEqual(Outer::Shape(), &a, &b));
  a.Names = std::vector<std::string>{};
  EXPECT_TRUE(DeepEqual(Outer::Shape(), &a, &b));
  EXPECT_TRUE(DeepEqual(Outer::Shape(), nullptr, nullptr));
  EXPECT_FALSE(DeepEqual(Outer::Shape(), &a, nullptr));
}

// A record with scalars and lists side by side, for projections over every field.
struct Mixed {
  std::optional<int64_t> Count;
  std::optional<std::vector<std::string>> Names;
  std::optional<std::vector<std::vector<int64_t>>> Grid;
  std::optional<std::string> Unset;
  static const ShapeInfo& Shape() {
    static const FieldInfo fields[] = {Describe<&Mixed::Count>("Count", {}), Describe<&Mixed::Names>("Names", {}),
                                       Describe<&Mixed::Grid>("Grid", {}), Describe<&Mixed::Unset>("Unset", {})};
    static const ShapeInfo s{"Mixed", fields, false, &protocol::MakeShape<Mixed>, &protocol::DestroyShape<Mixed>};
    return s;
  }
};

TEST(ValuesAtPath, ReachesWhatTheExpressionNames) {
  struct Case {
    const char* expr;
    std::vector<std::string> want;
  } cases[] = {
      {"NextToken", {"t1"}},
      {"NEXTTOKEN", {"T2"}},          // the exact name wins over the one in another case
      {"nexttoken", {"t1"}},          // no exact name: the first in any case
      {"Nested.Name", {"nested"}},
      {" Nested . N ", {"7"}},
      {"Items[0].Name", {"a"}},
      {"Items[-1].Name", {"c"}},
      {"Items[1].Name", {}},           // an absent element
      {"Items[3].Name", {}},           // past the end
      {"Items[-4].Name", {}},          // past the start
      {"Items[2147483647].N", {}},
      {"Items[-2147483648].N", {}},
      {"Items[99999999999].N", {}},    // an index past 32 bits is an index like any other
      {"Items[-99999999999].N", {}},
      {"Items[99999999999999999999999].N", {}},  // past 64 bits: past every end
      {"Items[].Name", {"a", "c"}},    // a projection leaves out what gives nothing
      {"Items", {"<record>", "<none>", "<record>"}},  // a list of the record keeps its absent entries
      {"Names", {"x", "y"}},           // one list gives its elements
      {"Names[1]", {"y"}},
      {"Missing || NextToken", {"t1"}},
      {"IsTruncated || Nested.Name", {"nested"}},  // false is not a true value
      {"Empty || NextToken", {"t1"}},              // nor is an empty list
      {"Items[].Name || NextToken", {"a", "c"}},   // "||" ends the projection
      {"Nested.Missing", {}},
      {"Nested.*", {"nested", "7"}},
      // "[]" flattens one level.
      {"Grid", {"<list>", "<list>"}},
      {"Grid[]", {"1", "2", "3"}},
      {"Grid[0][1]", {"2"}},
      {"Grid[][0]", {}},               // the projection indexes each number: nothing
      {"Grid[0]", {"1", "2"}},
      {"Names[]", {"x", "y"}},
      {"NextToken[]", {}},             // not a list
      // Maps are looked into: a key, every value.
      {"Tags.k", {"v"}},
      {"Tags.missing", {}},
      {"Tags.*", {"v"}},
      {"Kids.p.Name", {"kid-p"}},
      {"Kids.*.Name", {"kid-p", "kid-r"}},
      {"Kids.*.N", {"1"}},
      {"Kids.q", {}},
      {"Kids.*[].Name", {"kid-p", "kid-r"}},
      {"*.k", {"v"}},                  // over every field: only the map has a key k
      {"Nested[0]", {}},               // a record is no list
      {"Items.Name", {}},              // a list has no fields
  };
  const Outer o = sample();
  for (const auto& c : cases) {
    auto got = ValuesAtPath(Outer::Shape(), &o, c.expr);
    ASSERT_TRUE(got) << c.expr << ": " << got.error().Message();
    std::vector<std::string> texts;
    for (const auto& r : *got) texts.push_back(text(r));
    EXPECT_EQ(texts, c.want) << c.expr;
  }
}

// "||" judges the left side as the search gives it, before a list is taken apart: a list holding
// an empty text is a true value.
TEST(ValuesAtPath, AlternativesJudgeTheWholeLeftValue) {
  Outer o;
  o.Names = std::vector<std::string>{""};
  o.NextToken = "b";
  auto got = ValuesAtPath(Outer::Shape(), &o, "Names || NextToken");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(text(got->front()), "");
  // A record with no field set is a false value, one with a field a true one.
  o.Nested = std::make_shared<Inner>();
  EXPECT_EQ(text(ValuesAtPath(Outer::Shape(), &o, "Nested || NextToken")->front()), "b");
  o.Nested->N = 0;
  EXPECT_EQ(text(ValuesAtPath(Outer::Shape(), &o, "Nested || NextToken")->front()), "<record>");
}

// "*[]" over a record: the lists among its values merged, its scalars kept, nothing for an unset
// field.
TEST(ValuesAtPath, FlatteningEveryValueKeepsScalars) {
  Mixed m;
  m.Count = 5;
  m.Names = std::vector<std::string>{"x", "y"};
  m.Grid = std::vector<std::vector<int64_t>>{{1, 2}, {3}};
  auto got = ValuesAtPath(Mixed::Shape(), &m, "*[]");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> texts;
  for (const auto& r : *got) texts.push_back(text(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"5", "x", "y", "<list>", "<list>"}));
  auto twice = ValuesAtPath(Mixed::Shape(), &m, "Grid[][]");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 3u);
}

// {"Flag":false,"Tags":{"a":"hello","k":""},"Groups":[[]],"Crew":[{"Tags":{"x":"1"}},{"Tags":{}}]}
struct Member {
  std::optional<std::map<std::string, std::string>> Tags;
  static const ShapeInfo& Shape() {
    static const FieldInfo fields[] = {Describe<&Member::Tags>("Tags", {})};
    static const ShapeInfo s{"Member", fields, false, &protocol::MakeShape<Member>, &protocol::DestroyShape<Member>};
    return s;
  }
};

struct Doc {
  std::optional<bool> Flag;
  std::optional<std::map<std::string, std::string>> Tags;
  std::optional<std::vector<std::vector<std::string>>> Groups;
  std::optional<std::vector<Member>> Crew;
  static const ShapeInfo& Shape() {
    static const FieldInfo fields[] = {Describe<&Doc::Flag>("Flag", {}), Describe<&Doc::Tags>("Tags", {}),
                                       Describe<&Doc::Groups>("Groups", {}),
                                       Describe<&Doc::Crew>("Crew", {}, &Member::Shape())};
    static const ShapeInfo s{"Doc", fields, false, &protocol::MakeShape<Doc>, &protocol::DestroyShape<Doc>};
    return s;
  }
};

// The values as one list: texts quoted, a list the search made in brackets.
std::string render(const std::vector<ValueRef>& values) {
  std::string out = "[";
  for (const ValueRef& v : values) {
    if (out.size() > 1) out += ",";
    if (v.IsSearchList()) out += render(*v.items);
    else if (auto s = ScalarAt(v); s && std::holds_alternative<std::string>(*s)) out += "\"" + text(v) + "\"";
    else out += text(v);
  }
  return out + "]";
}

// A projection over a projection gives a list of lists, none left out for being empty: the
// result is the search's own list, unchanged.
TEST(ValuesAtPath, NestedProjectionsKeepTheirLists) {
  Doc d;
  d.Flag = false;
  d.Tags = std::map<std::string, std::string>{{"a", "hello"}, {"k", ""}};
  d.Groups = std::vector<std::vector<std::string>>{{}};
  d.Crew = std::vector<Member>{{std::map<std::string, std::string>{{"x", "1"}}}, {std::map<std::string, std::string>{}}};
  struct Case {
    const char* expr;
    const char* want;
  } cases[] = {
      {"*.*", R"([["hello",""]])"},
      {"*.*.*", "[[]]"},              // the texts give nothing, the map's list stays
      {"Crew[].Tags.*", R"([["1"],[]])"},
      {"*[].Tags.*", R"([["1"],[]])"},
      {"Tags.*", R"(["hello",""])"},  // one projection: its values
      {"Groups", "[<list>]"},         // the record's list: its elements
      {"Groups[]", "[]"},             // flattened: the one empty list merged away
      {"Crew[0].Tags.*", R"(["1"])"},
  };
  for (const auto& c : cases) {
    auto got = ValuesAtPath(Doc::Shape(), &d, c.expr);
    ASSERT_TRUE(got) << c.expr << ": " << got.error().Message();
    EXPECT_EQ(render(*got), c.want) << c.expr;
  }
}

TEST(ValuesAtPath, RefusesMalformedExpressions) {
  const Outer o = sample();
  for (const char* expr : {"Items[x]", "Items[0", "Items]", "1abc", "Na-me", "a..b", ".a", "a.",
                           "||a", "a||", "Nested..Name", "", "  ", "Items[*]", "Items[0:1]", "a | b", "\"a\"",
                           "Items[].[0]", "Items[]*", "@", "a.[0]"}) {
    auto got = ValuesAtPath(Outer::Shape(), &o, expr);
    ASSERT_FALSE(got) << expr;
    EXPECT_TRUE(got.error().Message().starts_with("SyntaxError: ")) << got.error().Message();
  }
}

// A path is never refused: what is no field name, with at most one bracket at its end, reaches
// nothing, and the next alternative is tried.
TEST(SetValueAtPath, AMalformedPathReachesNothing) {
  for (const char* path : {"Nested..Name", "Nested.Na-me", "Items[x].Name", "Items[0.Name", "Items].Name",
                           "[0].Name", "Items[0][0].Name", "Items[0]x.Name", "\"Nested\".Name", "", "||"}) {
    Outer o = sample();
    ASSERT_TRUE(SetValueAtPath(Outer::Shape(), &o, path, Scalar(std::string("z")))) << path;
    EXPECT_TRUE(DeepEqual(Outer::Shape(), &o, CopyOf(sample()).get())) << path;
  }
  Outer o = sample();
  ASSERT_TRUE(SetValueAtPath(Outer::Shape(), &o, "Items[x].Name || NextToken", Scalar(std::string("z"))));
  EXPECT_EQ(o.NextToken, "z");
}

TEST(SetValueAtPath, SetsEmptiesAndCreatesButNeverWritesOutOfBounds) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<Scalar> value;
    std::function<bool(const Outer&)> check;
  } cases[] = {
      {"a text", "NextToken", Scalar(std::string("abc")), [](const Outer& o) { return o.NextToken == "abc"; }},
      {"absent empties", "NextToken", std::nullopt, [](const Outer& o) { return !o.NextToken; }},
      {"any case", "nextToken", Scalar(std::string("n")), [](const Outer& o) { return o.NextToken == "n"; }},
      {"a missing record is made", "Nested.Name", Scalar(std::string("new")),
       [](const Outer& o) { return o.Nested && o.Nested->Name == "new" && !o.Nested->N; }},
      {"the last element", "Items[-1].Name", Scalar(std::string("z")),
       [](const Outer& o) { return o.Items && o.Items->size() == 3 && (*o.Items)[2]->Name == "z"; }},
      {"past the end", "Items[3].Name", Scalar(std::string("z")),
       [](const Outer& o) { return o.Items && o.Items->size() == 3 && (*o.Items)[2]->Name == "c"; }},
      {"past the start", "Items[-4].Name", Scalar(std::string("z")),
       [](const Outer& o) { return o.Items && o.Items->size() == 3 && (*o.Items)[0]->Name == "a"; }},
      {"an index past 32 bits reads as 0", "Items[99999999999].Name", Scalar(std::string("z")),
       [](const Outer& o) { return o.Items && o.Items->size() == 3 && (*o.Items)[0]->Name == "z"; }},
      {"the first alternative that reaches", "Missing || NextToken", Scalar(std::string("b")),
       [](const Outer& o) { return o.NextToken == "b"; }},
      {"an integer", "Nested.N", Scalar(int64_t{9}), [](const Outer& o) { return o.Nested && o.Nested->N == 9; }},
  };
  for (const auto& c : cases) {
    Outer o = sample();
    if (std::string_view(c.name) == "a missing record is made") o.Nested.reset();
    ASSERT_TRUE(SetValueAtPath(Outer::Shape(), &o, c.path, c.value)) << c.name;
    EXPECT_TRUE(c.check(o)) << c.name;
  }
}

TEST(SetValueAtPath, RefusesAValueOfAnotherKindAndLeavesThePlaceAsItWas) {
  Outer o;
  auto st = SetValueAtPath(Outer::Shape(), &o, "IsTruncated", Scalar(std::string("yes")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "cannot set IsTruncated (boolean) to a string");
  EXPECT_FALSE(o.IsTruncated);
  EXPECT_FALSE(SetValueAtPath(Outer::Shape(), &o, "Names", Scalar(std::string("x"))));
  EXPECT_FALSE(o.Names);
}

}  // namespace
}  // namespace fg::cloudsdk::reflection
