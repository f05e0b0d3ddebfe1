/*
 * Answers a sign-on portal's calls on four paths from accounts, roles and access tokens held in
 * memory. A request goes to the scripted replies first and otherwise to answer(), which records
 * it, checks its token and only then looks at method and path. Both listings share page(), which
 * walks a sorted map and uses the next entry's key as the page token. mu_ guards the tokens,
 * accounts and records; tests add tokens and roles before the calls that need them.
 */
#include "fakes/onesign_portal.h"

#include <nlohmann/json.hpp>

namespace fg::fakes {

namespace {

using Json = nlohmann::json;

// Gives -1 for a character that is no hex digit, by which decode() knows to leave a "%" as it
// stands.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the string: "%2F" becomes 2 * 16 + 15 = 47, which is "/", while
    // "100%" and "%2" are kept unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      // Skips the two digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays part of its name or value. "a=1&a=2&b"
// gives a the values 1 and 2, and b one empty value.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so a value may itself contain "=", as padded base64 does.
    const size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))].push_back(eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
  }
  return out;
}

// An absent parameter and an empty one look the same to callers; of repeated values the first
// counts.
std::string first(const std::map<std::string, std::vector<std::string>>& q, const std::string& key) {
  auto it = q.find(key);
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

HttpsReply ok(const Json& body) { return HttpsReply{.status = 200, .body = body.dump()}; }

HttpsReply bodyError(int status, const std::string& code, const std::string& message) {
  return HttpsReply{.status = status, .body = Json{{"code", code}, {"message", message}}.dump()};
}

// One page of names in order: those from the token on, at most max of them.
template <class Map, class Fn>
HttpsReply page(const Map& all, const std::map<std::string, std::vector<std::string>>& q, const char* listKey,
                Fn entry) {
  // Zero stands for no limit, and stays so when max_result is absent or empty.
  long max = 0;
  if (const std::string m = first(q, "max_result"); !m.empty()) {
    try {
      max = std::stol(m);
    } catch (...) {
      // Text that is no number, or one too large for long, ends as 0 and is refused below like any
      // value under 1.
      max = 0;
    }
    if (max < 1) return bodyError(400, "InvalidRequestException", "max_result must be at least 1");
  }
  const std::string from = first(q, "next_token");
  Json list = Json::array();
  Json out = Json::object();
  // lower_bound accepts a token whose entry does not exist and goes on from the next key.
  for (auto it = from.empty() ? all.begin() : all.lower_bound(from); it != all.end(); ++it) {
    // Reached only when another entry is left: with three entries and a max of 2, the third's key
    // becomes the token, while two entries fill the page without one.
    if (max > 0 && static_cast<long>(list.size()) == max) {
      out["nextToken"] = it->first;
      break;
    }
    list.push_back(entry(it->first, it->second));
  }
  out[listKey] = list;
  return ok(out);
}

}  // namespace

FakeOnesignPortal::FakeOnesignPortal(FakeHttpsServer& server) {
  for (const char* path : {"/federation/credentials", "/assignment/accounts", "/assignment/roles", "/logout"}) {
    server.Handle(path, [this](const HttpsRequest& r) {
      return replies_.Answer(r, [this](const HttpsRequest& req) { return answer(req); });
    });
  }
}

void FakeOnesignPortal::AddToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.insert(token);
}

void FakeOnesignPortal::AddRole(const std::string& accountId, const std::string& accountName,
                                const std::string& roleName, OnesignRole credentials) {
  std::lock_guard lock(mu_);
  // Creates the account on first use. Later calls for the same id add roles, overwrite the
  // account's name, and replace the credentials of a role already there.
  Account& a = accounts_[accountId];
  a.name = accountName;
  a.roles[roleName] = std::move(credentials);
}

std::vector<OnesignRequest> FakeOnesignPortal::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

HttpsReply FakeOnesignPortal::answer(const HttpsRequest& r) {
  const size_t qm = r.target.find('?');
  const std::string path = r.target.substr(0, qm);
  const auto q = parseQuery(qm == std::string::npos ? std::string_view() : std::string_view(r.target).substr(qm + 1));
  std::lock_guard lock(mu_);
  // Recorded before the token check, so refused calls show up in Received() too.
  received_.push_back(OnesignRequest{r.method, path, q, r.headers, r.body});

  const std::string token = HeaderValue(r, kOnesignTokenHeader);
  // Applies to all four paths and comes before the method check, so a bad token gets 401 even with
  // the wrong method.
  if (token.empty() || !tokens_.contains(token)) {
    HttpsReply denied{.status = 401, .body = R"({"message":"Session token not found or invalid"})"};
    denied.headers = {{"X-Zthn-Errortype", "UnauthorizedException:http://internal.zanth.example/portal/"},
                      {"X-Zthn-Errormessage", "Session token not found or invalid"}};
    return denied;
  }
  const bool get = r.method == "GET";
  if (path == "/logout") {
    if (r.method != "POST") return bodyError(405, "InvalidRequestException", "POST only");
    // From here on the token is unknown, so a second logout with it gets 401.
    tokens_.erase(token);
    return ok(Json{{"loggedOut", true}});
  }
  if (!get) return bodyError(405, "InvalidRequestException", "GET only");
  if (path == "/assignment/accounts") {
    return page(accounts_, q, "accountList", [](const std::string& id, const Account& a) {
      return Json{{"accountId", id}, {"accountName", a.name}, {"emailAddress", a.name + "@example.test"}};
    });
  }
  // The two paths left, roles and credentials, both need an account.
  const std::string accountId = first(q, "account_id");
  auto account = accounts_.find(accountId);
  if (accountId.empty()) return bodyError(400, "InvalidRequestException", "account_id is required");
  if (account == accounts_.end()) return bodyError(404, "ResourceNotFoundException", "No such account");
  if (path == "/assignment/roles") {
    return page(account->second.roles, q, "roleList", [&](const std::string& name, const OnesignRole&) {
      return Json{{"accountId", accountId}, {"roleName", name}};
    });
  }
  // "/federation/credentials"
  auto role = account->second.roles.find(first(q, "role_name"));
  // A missing role_name was looked up as "", and so ends here unless a role was added under that
  // empty name.
  if (role == account->second.roles.end()) return bodyError(404, "ResourceNotFoundException", "No access");
  Json creds{{"accessKeyId", role->second.accessKeyId},
             {"secretAccessKey", role->second.secretAccessKey},
             {"sessionToken", role->second.sessionToken}};
  if (role->second.expirationMs != 0) creds["expiration"] = role->second.expirationMs;
  return ok(Json{{"roleCredentials", creds}});
}

}  // namespace fg::fakes
