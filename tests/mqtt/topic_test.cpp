/*
 * Checks MQTT topic matching and topic validation with tables of cases. In the matching table,
 * filter and name must both pass validation before they are compared, so a malformed row shows up
 * as a validation failure and not as a wrong match. Rejected input is compared by its whole
 * message, which makes the wording and the byte offsets part of what these tests hold fixed.
 */
#include <string>

#include <gtest/gtest.h>

#include "mqtt/topic.h"

namespace fg::mqtt {
namespace {

// A trailing slash adds an empty last level, so "a/+" matches "a/" but not "a". "a/#" also covers
// its parent "a". A wildcard in the first level does not match a name that starts with '$', while
// '$' in a later level is ordinary.
TEST(MqttTopic, FiltersMatchNamesLevelByLevel) {
  struct Case {
    const char* filter;
    const char* name;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},       {"a/b", "a/c", false},     {"a/b", "a/b/", false},   {"a/b/", "a/b/", true},
      {"a", "a/b", false},        {"a/b", "a", false},       {"a/+", "a/b", true},     {"a/+", "a/b/c", false},
      {"a/+", "a", false},        {"a/+", "a/", true},       {"+", "a", true},         {"+", "/a", false},
      {"+/+", "/a", true},        {"/+", "/a", true},        {"a/+/c", "a/b/c", true}, {"a/+/c", "a/b/d", false},
      {"a/#", "a", true},         {"a/#", "a/b/c", true},    {"a/#", "ab", false},     {"a/b/#", "a", false},
      {"#", "a", true},           {"#", "/a", true},         {"+/#", "a", true},       {"+/#", "a/b/c", true},
      {"#", "$SYS/x", false},     {"+/x", "$SYS/x", false},  {"$SYS/#", "$SYS/x", true},
      {"$SYS/+", "$SYS/x", true}, {"a/$x", "a/$x", true},    {"+/$x", "a/$x", true},   {"A", "a", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ValidateTopicFilter(c.filter)) << c.filter;
    ASSERT_TRUE(ValidateTopicName(c.name)) << c.name;
    EXPECT_EQ(TopicMatches(c.filter, c.name), c.match) << c.filter << " ~ " << c.name;
  }
}

TEST(MqttTopic, ValidatesFiltersAndNames) {
  for (const char* ok : {"#", "+", "a/#", "+/+", "/", "a//b", "+/a/#", "$SYS/#", "é/ü"})
    EXPECT_TRUE(ValidateTopicFilter(ok)) << ok;
  struct Case {
    // A std::string rather than a char pointer, since one filter holds a NUL in the middle: built
    // with its length of 3, it reaches the validator whole.
    std::string filter;
    std::string error;
  } badFilters[] = {
      {"", "topic filter is empty"},
      {"a#", "topic filter: '#' is not the whole last level"},
      {"a/#/b", "topic filter: '#' is not the whole last level"},
      {"##", "topic filter: '#' is not the whole last level"},
      {"a+", "topic filter: '+' is not a whole level"},
      {"+a", "topic filter: '+' is not a whole level"},
      {"a/b+/c", "topic filter: '+' is not a whole level"},
      {std::string("a\0b", 3), "topic filter: U+0000 at byte 1"},
      {"a\xFF", "topic filter: invalid UTF-8 at byte 1"},
  };
  for (const auto& c : badFilters) {
    auto st = ValidateTopicFilter(c.filter);
    ASSERT_FALSE(st) << c.filter;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  for (const char* ok : {"a", "/", "$SYS/x", "a//b", " "}) EXPECT_TRUE(ValidateTopicName(ok)) << ok;
  struct NameCase {
    // 65536 bytes is one more than the two-byte length of an MQTT string can carry.
    std::string name;
    std::string error;
  } badNames[] = {
      {"", "topic name is empty"},
      {"a/+", "topic name contains wildcard '+'"},
      {"#", "topic name contains wildcard '#'"},
      {std::string("\0", 1), "topic name: U+0000 at byte 0"},
      {std::string(65'536, 'a'), "topic name: too long (65536 bytes, at most 65535)"},
  };
  for (const auto& c : badNames) {
    auto st = ValidateTopicName(c.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace fg::mqtt
