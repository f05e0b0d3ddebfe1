/*
 * Answers yes-or-no questions about header names by joining small predicate objects into trees.
 * MapRule and Patterns look at the name itself, while Rules, InclusiveRules and ExcludeList
 * combine other predicates by or, and, and not. Members are held through shared pointers to const,
 * so one subtree can serve in two trees. The required-signed tree is handed out by itself and also
 * negated inside the hoisting rule, so one header cannot be both required as signed and moved to
 * the query.
 */
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloudsdk/signer/rules_internal.h"
#include "commons/json.h"

namespace fg::cloudsdk::signer {
namespace {

using RulePtr = std::shared_ptr<const Rule>;

// Any member true.
class Rules final : public Rule {
 public:
  explicit Rules(std::vector<RulePtr> members) : members_(std::move(members)) {}
  bool IsValid(std::string_view name) const override {
    // Stops at the first member that accepts; with no members the answer is false.
    for (const auto& r : members_)
      if (r->IsValid(name)) return true;
    return false;
  }

 private:
  std::vector<RulePtr> members_;
};

// Every member true.
class InclusiveRules final : public Rule {
 public:
  explicit InclusiveRules(std::vector<RulePtr> members) : members_(std::move(members)) {}
  bool IsValid(std::string_view name) const override {
    // Stops at the first member that refuses; with no members the answer is true.
    for (const auto& r : members_)
      if (!r->IsValid(name)) return false;
    return true;
  }

 private:
  std::vector<RulePtr> members_;
};

// The name in the set, letter case included.
class MapRule final : public Rule {
 public:
  MapRule(std::initializer_list<std::string_view> names) : names_(names.begin(), names.end()) {}
  // The transparent comparator (std::less<>) lets the set search by string_view without building a
  // string. Callers must pass the canonical form: "Content-Type" is found, "content-type" is not.
  bool IsValid(std::string_view name) const override { return names_.contains(name); }

 private:
  std::set<std::string, std::less<>> names_;
};

// Passes the inner answer through unchanged; it is the plain counterpart of ExcludeList.
class AllowList final : public Rule {
 public:
  explicit AllowList(RulePtr r) : r_(std::move(r)) {}
  bool IsValid(std::string_view name) const override { return r_->IsValid(name); }

 private:
  RulePtr r_;
};

class ExcludeList final : public Rule {
 public:
  explicit ExcludeList(RulePtr r) : r_(std::move(r)) {}
  bool IsValid(std::string_view name) const override { return !r_->IsValid(name); }

 private:
  RulePtr r_;
};

// Some prefix matches the name's start, letter case aside.
class Patterns final : public Rule {
 public:
  Patterns(std::initializer_list<std::string_view> prefixes) : prefixes_(prefixes.begin(), prefixes.end()) {}
  bool IsValid(std::string_view name) const override {
    // The length test comes first so that a name shorter than the prefix is refused: "X-Zth-Meta"
    // has 10 characters against the 11 of "X-Zth-Meta-" and does not match.
    for (const auto& p : prefixes_)
      if (name.size() >= p.size() && commons::EqualFoldAscii(name.substr(0, p.size()), p)) return true;
    return false;
  }

 private:
  std::vector<std::string> prefixes_;
};

RulePtr requiredSigned() {
  // One tree is built and shared by both callers. A name passes if it is in the set or starts with
  // one of the two prefixes, so "X-Zth-Meta-Foo" needs no entry of its own.
  static const RulePtr rule = std::make_shared<Rules>(std::vector<RulePtr>{
      std::make_shared<AllowList>(std::make_shared<MapRule>(std::initializer_list<std::string_view>{
          "Cache-Control",
          "Content-Disposition",
          "Content-Encoding",
          "Content-Language",
          "Content-Md5",
          "Content-Type",
          "Expires",
          "If-Match",
          "If-Modified-Since",
          "If-None-Match",
          "If-Unmodified-Since",
          "Range",
          "X-Zth-Acl",
          "X-Zth-Copy-Source",
          "X-Zth-Copy-Source-If-Match",
          "X-Zth-Copy-Source-If-Modified-Since",
          "X-Zth-Copy-Source-If-None-Match",
          "X-Zth-Copy-Source-If-Unmodified-Since",
          "X-Zth-Copy-Source-Range",
          "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
          "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Key",
          "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Key-Md5",
          "X-Zth-Grant-Full-Control",
          "X-Zth-Grant-Read",
          "X-Zth-Grant-Read-Acp",
          "X-Zth-Grant-Write",
          "X-Zth-Grant-Write-Acp",
          "X-Zth-Metadata-Directive",
          "X-Zth-Mfa",
          "X-Zth-Request-Payer",
          "X-Zth-Server-Side-Encryption",
          "X-Zth-Server-Side-Encryption-Zanth-Kyr-Key-Id",
          "X-Zth-Server-Side-Encryption-Customer-Algorithm",
          "X-Zth-Server-Side-Encryption-Customer-Key",
          "X-Zth-Server-Side-Encryption-Customer-Key-Md5",
          "X-Zth-Storage-Class",
          "X-Zth-Tagging",
          "X-Zth-Website-Redirect-Location",
          "X-Zth-Content-Sha256",
      })),
      std::make_shared<Patterns>(std::initializer_list<std::string_view>{"X-Zth-Meta-"}),
      std::make_shared<Patterns>(std::initializer_list<std::string_view>{"X-Zth-Object-Lock-"}),
  });
  return rule;
}

}  // namespace

const Rule& IgnoredHeaders() {
  // The negation makes listed names false: canonicalHeaders skips a header when this rule answers
  // false.
  static const Rules rule({std::make_shared<ExcludeList>(std::make_shared<MapRule>(
      std::initializer_list<std::string_view>{"Authorization", "User-Agent", "X-Zthn-Trace-Id"}))});
  return rule;
}

// The reference stays good after the temporary pointer is gone, because the static inside
// requiredSigned keeps the rule alive.
const Rule& RequiredSignedHeaders() { return *requiredSigned(); }

const Rule& AllowedQueryHoisting() {
  // Both members must agree: "X-Zth-Foo" passes, "X-Zth-Acl" fails the first and "Accept" fails
  // the second. A name added to the required set leaves this rule's reach by itself.
  static const InclusiveRules rule({std::make_shared<ExcludeList>(requiredSigned()),
                                    std::make_shared<Patterns>(std::initializer_list<std::string_view>{"X-Zth-"})});
  return rule;
}

}  // namespace fg::cloudsdk::signer
