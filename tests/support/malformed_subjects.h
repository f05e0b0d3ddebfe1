#pragma once
// Client contexts whose subject came as text that is not UTF-8, in the JSON a caller writes
// before base64: raw bytes outside a valid sequence, overlong forms, encoded surrogates, code
// points past U+10FFFF, cut sequences and surrogate escapes that are not a pair, also under an
// escaped key name or a repeated key. Each reads with U+FFFD in the bad part's place. Header
// only, in fg_testing_base.
#include <string>
#include <vector>

namespace fg::testing {

struct MalformedSubject {
  std::string name;
  std::string json;  // {"custom":{"subject":...,"deviceId":"lamp"}}
};

// Every subject starts "bad/" so that one route ("bad/#") takes them all.
inline std::vector<MalformedSubject> MalformedSubjects() {
  auto ctx = [](const std::string& subjectJson) {
    return "{\"custom\":{\"subject\":\"bad/" + subjectJson + "\",\"deviceId\":\"lamp\"}}";
  };
  return {
      {"a raw 0xff", ctx("\xff")},
      {"a raw 0x80", ctx("a\x80")},
      {"a raw 0xfe", ctx("\xfe" "b")},
      {"an overlong '/'", ctx("\xc0\xaf")},
      {"an overlong NUL", ctx("\xc0\x80")},
      {"an overlong 2-byte 0xc1", ctx("\xc1\xbf")},
      {"a 3-byte overlong", ctx("\xe0\x80\xaf")},
      {"a 4-byte overlong", ctx("\xf0\x80\x80\xaf")},
      {"an encoded high surrogate", ctx("\xed\xa0\x80")},
      {"an encoded low surrogate", ctx("\xed\xbf\xbf")},
      {"a code point above U+10FFFF", ctx("\xf4\x90\x80\x80")},
      {"an 0xf5 lead byte", ctx("\xf5\x80\x80\x80")},
      {"a truncated 3-byte sequence", ctx("\xe2\x82")},
      {"a truncated 4-byte sequence before text", ctx("\xf0\x9f\x98z")},
      {"a lone high surrogate escape", ctx("\\ud800")},
      {"a lone low surrogate escape", ctx("\\udc00")},
      {"reversed surrogate escapes", ctx("\\ude00\\ud83d")},
      {"a high surrogate escape before a letter escape", ctx("\\ud800\\u0041")},
      {"a trailing high surrogate escape", ctx("x\\ud83d")},
      {"an escaped key name", "{\"custom\":{\"subj\\u0065ct\":\"bad/\xff\",\"deviceId\":\"lamp\"}}"},
      {"a repeated key, the bad one last", "{\"custom\":{\"subject\":\"ok\",\"subject\":\"bad/\xff\",\"deviceId\":\"lamp\"}}"},
  };
}

}  // namespace fg::testing
