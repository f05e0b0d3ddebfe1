#pragma once
// Which headers the signer signs and which the presigned form moves into the query. A rule is
// asked with a header name in canonical header form ("X-Zth-Meta-Foo"). The three rule values are
// made at their first use (thread-safe) and only read afterwards.
#include <string_view>

namespace fg::cloudsdk::signer {

class Rule {
 public:
  virtual ~Rule() = default;
  virtual bool IsValid(std::string_view name) const = 0;
};

// True for every header that may be signed: all but "Authorization", "User-Agent" and
// "X-Zthn-Trace-Id".
const Rule& IgnoredHeaders();
// True for the headers that stay signed headers in the presigned form.
const Rule& RequiredSignedHeaders();
// True for a header whose name starts with "X-Zth-" (any letter case) and is not required-signed.
const Rule& AllowedQueryHoisting();

}  // namespace fg::cloudsdk::signer
