#pragma once
// The stand-in cloud's artifact host: the pre-signed download URLs of deployments. Files put
// by name are served at "/artifacts/<name>" over HTTPS on a server of its own that asks for no
// client certificate (pre-signed downloads present none), so any query (the signature) is
// accepted and ignored. GET serves the whole file (200) or, with "Range: bytes=S-E" (or
// "bytes=S-"), that range (206 with "Content-Range: bytes S-E/L"; 416 for a range past the end).
// Scripted replies (scripted_replies.h) answer one request each, in order, before the host
// itself; ArtifactFault makes the host's own: a status, a connection dropped (or stalled, then
// dropped) part-way through the body, a wrong Content-Range, a 200 with the whole file instead
// of the 206, a Content-Length that claims more than is sent, extra bytes beyond the range, a
// redirect. Unknown names get 404.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/https_server.h"
#include "fakes/scripted_replies.h"
#include "fakes/test_ca.h"

namespace fg::fakes {

inline constexpr const char* kArtifactPrefix = "/artifacts/";

// The artifact host's faults, to push on its Replies(): each answers one request. The bent ones
// change the host's answer only where it serves a file (not its 404, 405 or 416), and a
// ScriptedReply::Own() lets a request through before a fault.
struct ArtifactFault {
  // The status with a short body (none for a status that has none).
  static ScriptedReply Status(int status);
  // The status with Location.
  static ScriptedReply Redirect(int status, std::string location);
  // The real reply's head, then this many bytes of its body, then a dropped connection.
  static ScriptedReply DropMidBody(std::size_t bytes);
  // The same, with a pause before the drop (cut short when the host stops).
  static ScriptedReply StallMidBody(std::size_t bytes, std::chrono::milliseconds stall);
  // 206 with the range shifted by one byte.
  static ScriptedReply WrongContentRange();
  // 200 with the whole file, whatever range was asked for.
  static ScriptedReply WholeInsteadOfRange();
  // The real reply claiming this many bytes.
  static ScriptedReply HugeContentLength(uint64_t declared);
  // The range and this many bytes more of the file (zeros past its end).
  static ScriptedReply ExtraBytes(std::size_t bytes);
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
  ScriptedReplies& Replies() { return replies_; }
  std::vector<ArtifactCall> Calls() const;
  // Calls so far (a cheap count for waits).
  std::size_t CallCount() const;
  FakeHttpsServer& Server() { return *server_; }
  void Stop();

 private:
  HttpsReply answer(const HttpsRequest& r);
  HttpsReply serve(const HttpsRequest& r);

  CertFiles cert_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  ScriptedReplies replies_;
  std::vector<ArtifactCall> calls_;
  std::unique_ptr<FakeHttpsServer> server_;
};

}  // namespace fg::fakes
