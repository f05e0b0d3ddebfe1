/*
 * Exercises the permission table: grants go in through RegisterPolicies, and questions of
 * principal, action and resource come back as yes or no. Every test, and every case of the refusal
 * test, builds its own manager, so no grant leaks from one into another. Registration has to come
 * before the questions, since an answer depends on what the manager holds by then.
 */
#include "authz/authz.h"

#include <gtest/gtest.h>

namespace fg::authz {
namespace {

// An error fails the test here and then reads as false, so a case that expects a refusal cannot
// pass on an error unnoticed.
bool allowed(const AuthZManager& m, std::string_view p, std::string_view a, std::string_view r) {
  auto res = m.IsAuthorized(p, a, r);
  EXPECT_TRUE(res.has_value());
  return res.value_or(false);
}

TEST(AuthZManager, AnswersByExactKeyOrResourceWildcard) {
  auto m = NewAuthZManager();
  ASSERT_TRUE(m->RegisterPolicies({{"fn", {{"read", {"*"}}, {"get", {"a*", "secret:1"}}}}}));
  // In the last case "f" followed directly by "n|read" spells "fn|read", which is granted on "*";
  // it must still be refused.
  struct Case {
    const char *principal, *action, *resource;
    bool want;
  } cases[] = {
      {"fn", "read", "anything", true},
      {"fn", "read", "*", true},
      {"fn", "write", "anything", false},
      {"fn", "get", "secret:1", true},
      {"fn", "get", "a*", true},
      {"fn", "get", "abc", false},  // "a*" grants only itself
      {"fn", "get", "secret:2", false},
      {"other", "read", "anything", false},
      {"f", "n|read", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.principal) + "|" + c.action + "|" + c.resource);
    EXPECT_EQ(allowed(*m, c.principal, c.action, c.resource), c.want);
  }
}

TEST(AuthZManager, RefusesAnInvalidTableWholeAndAddsNothing) {
  struct Case {
    Permissions table;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {{{"ok", {{"read", {"r"}}}}, {"fn*", {{"read", {"r"}}}}}, authz::kErrInvalidPrincipal,
       "ErrInvalidPrincipal: principal fn* should not contain '*'"},
      {{{"ok", {{"read", {"r"}}}}, {"fn", {{"re*d", {"r"}}}}}, authz::kErrInvalidAction,
       "ErrInvalidAction: action re*d should not contain '*'"},
      {{{"ok", {{"read", {"r"}}}}, {"fn", {{"read", {}}}}}, authz::kErrInvalidResources,
       "ErrInvalidResources: resources list should contain at least one element"},
      {{{"ok", {{"read", {"r"}}}}, {"a|b", {{"read", {"r"}}}}}, authz::kErrInvalidPrincipal,
       "ErrInvalidPrincipal: principal a|b should not contain '|'"},
      {{{"ok", {{"read", {"r"}}}}, {"fn", {{"read|x", {"r"}}}}}, authz::kErrInvalidAction,
       "ErrInvalidAction: action read|x should not contain '|'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = NewAuthZManager();
    auto st = m->RegisterPolicies(c.table);
    // Stops the test on a success, before error() is read from it.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(c.kind));
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_FALSE(allowed(*m, "ok", "read", "r"));  // the valid part of the table was not added
  }
  EXPECT_EQ(authz::ErrInvalidResources("m").Payload(authz::kErrInvalidResources), "m");
}

TEST(AuthZManager, KeysWithTheSeparatorCannotAlias) {
  // Without the refusal, "a|b" may "c" on "d" and "a" may "b" on "c|d" would share one key.
  auto m = NewAuthZManager();
  // The separator is accepted in a resource: it comes last, so with none in principal or action,
  // "a|b|c|d" splits only one way.
  ASSERT_TRUE(m->RegisterPolicies({{"a", {{"b", {"c|d"}}}}}));
  EXPECT_TRUE(allowed(*m, "a", "b", "c|d"));
  EXPECT_FALSE(allowed(*m, "a|b", "c", "d"));
  EXPECT_FALSE(allowed(*m, "a", "b|c", "d"));
  EXPECT_FALSE(m->RegisterPolicies({{"a|b", {{"c", {"d"}}}}}));
}

TEST(AuthZManager, RegisteringTwoTablesKeepsBoth) {
  auto m = NewAuthZManager();
  ASSERT_TRUE(m->RegisterPolicies({{"f1", {{"read", {"s1"}}}}}));
  // Repeating the f1 grant is accepted, not refused as a duplicate.
  ASSERT_TRUE(m->RegisterPolicies({{"f2", {{"read", {"s2"}}}}, {"f1", {{"read", {"s1"}}}}}));
  EXPECT_TRUE(allowed(*m, "f1", "read", "s1"));
  EXPECT_TRUE(allowed(*m, "f2", "read", "s2"));
  // Both principals share the action "read", yet neither table widens the other's resources.
  EXPECT_FALSE(allowed(*m, "f1", "read", "s2"));
}

}  // namespace
}  // namespace fg::authz
