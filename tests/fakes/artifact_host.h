#pragma once
// The stand-in cloud's artifact host: the pre-signed download URLs of deployments. Files put
// by name are served at "/artifacts/<name>" over HTTPS on a server of its own that asks for no
// client certificate (pre-signed downloads present none), so any query (the signature) is
// accepted and ignored. GET serves the whole file (200) or, with "Range: bytes=S-E" (or
// "bytes=S-"), that range (206 with "Content-Range: bytes S-E/L"; 416 for a range past the end).
// Scripted faults answer one request each, in order, before the host itself: a status, a
// connection dropped (or stalled, then dropped) part-way through the body, a wrong
// Content-Range, a 200 with the whole file instead of the 206, a Content-Length that claims
// more than is sent, extra bytes beyond the range, a redirect. Unknown names get 404.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/test_ca.h"

namespace fg::fakes {

inline constexpr const char* kArtifactPrefix = "/artifacts/";

struct ArtifactFault {
  enum class Kind {
    None,               // the host's own answer (to let requests through before a fault)
    Status,             // status with a short body
    DropMidBody,        // the real reply's head, then `bytes` of its body, then a dropped connection
    StallMidBody,       // the same, with a pause of `stallMs` before the drop
    WrongContentRange,  // 206 with the range shifted by one byte
    WholeInsteadOfRange,  // 200 with the whole file
    HugeContentLength,  // the real reply claiming `declared` bytes
    ExtraBytes,         // the range and `bytes` more bytes of the file
    Redirect,           // status `status` with Location `location`
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::size_t bytes = 0;
  uint64_t stallMs = 0;
  uint64_t declared = 0;
  std::string location;
};

struct ArtifactCall {
  std::string name;
  std::string range;  // the Range header as sent, empty when none
  std::string query;  // the target's query, without "?"
};

class FakeArtifactHost {
 public:
  // A server certificate for 127.0.0.1 and localhost from the CA, made in the CA's directory.
  explicit FakeArtifactHost(const TestCa& ca);
  ~FakeArtifactHost();
  FakeArtifactHost(const FakeArtifactHost&) = delete;
  FakeArtifactHost& operator=(const FakeArtifactHost&) = delete;

  void Put(const std::string& name, std::string content);
  void Put(const std::string& name, std::shared_ptr<const std::string> content);
  // "https://127.0.0.1:<port>/artifacts/<name>?<query>" (no "?" with an empty query).
  std::string Url(const std::string& name, const std::string& query = "X-Sig=c2VjcmV0LXNpZ25hdHVyZQ") const;
  void Queue(ArtifactFault fault);
  std::vector<ArtifactCall> Calls() const;
  // Calls so far (a cheap count for waits).
  std::size_t CallCount() const;
  FakeHttpsServer& Server() { return *server_; }
  void Stop();

 private:
  HttpsReply answer(const HttpsRequest& r);

  CertFiles cert_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::deque<ArtifactFault> faults_;
  std::vector<ArtifactCall> calls_;
  std::unique_ptr<FakeHttpsServer> server_;
};

}  // namespace fg::fakes
