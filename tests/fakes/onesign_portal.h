#pragma once
// The stand-in cloud's sign-on portal: REST-JSON over HTTPS, every call proven by the access
// token in the header "x-zth-onesign_bearer_token" (no signature). GET "/federation/credentials"
// (query "account_id", "role_name") answers the role's credentials; GET "/assignment/accounts"
// and GET "/assignment/roles" (query "account_id") list accounts and roles in pages of
// "max_result" entries (all when absent), the "next_token" naming the next page's first entry;
// POST "/logout" ends the token's session. An unknown or ended token gets 401 with the code in the
// header "X-Zthn-Errortype" ("UnauthorizedException:" and more); an unknown account or role 404
// with {"code":"ResourceNotFoundException","message":...} in the body; a bad "max_result" 400
// with InvalidRequestException. Every request is recorded as it came; faults are scripted
// replies (scripted_replies.h).
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"

namespace fg::fakes {

inline constexpr const char* kOnesignTokenHeader = "x-zth-onesign_bearer_token";

struct OnesignRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::vector<std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct OnesignRole {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
  int64_t expirationMs = 0;  // 0: the reply has no "expiration"
};

class FakeOnesignPortal {
 public:
  // Adds its four paths to the server; must outlive the server's serving.
  explicit FakeOnesignPortal(FakeHttpsServer& server);

  // A session's access token the portal accepts until it is logged out.
  void AddToken(const std::string& token);
  // An account (with its name and e-mail address) and a role in it with its credentials.
  void AddRole(const std::string& accountId, const std::string& accountName, const std::string& roleName,
               OnesignRole credentials);

  ScriptedReplies& Replies() { return replies_; }
  std::vector<OnesignRequest> Received() const;

 private:
  struct Account {
    std::string name;
    std::map<std::string, OnesignRole> roles;
  };
  HttpsReply answer(const HttpsRequest& r);

  mutable std::mutex mu_;
  ScriptedReplies replies_;
  std::vector<OnesignRequest> received_;
  std::set<std::string> tokens_;
  std::map<std::string, Account> accounts_;
};

}  // namespace fg::fakes
