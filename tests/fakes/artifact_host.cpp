/*
 * Serves in-memory files over HTTPS, whole or by byte range, and can be told to misbehave. Each
 * request enters answer, which logs it and offers it to the scripted replies; serve makes the
 * host's own reply when they call for it. The fault builders either return a finished reply or
 * alter what serve produced. mu_ guards the files and the call log and is held just long enough to
 * copy or store, not while a reply is built.
 */
#include "fakes/artifact_host.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>

#include <fmt/format.h>

namespace fg::fakes {
namespace {

// The whole string must be one decimal number that fits: "12" gives 12, while "", "-1", "12x" and
// an overflowing value give nullopt.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The host's own answer, changed by bend where it serves a file.
ScriptedReply bentWhereServed(std::function<void(HttpsReply&)> bend) {
  return ScriptedReply::OwnBent([bend = std::move(bend)](HttpsReply& rep) {
    // serve sets content only on its 200 and 206 replies, so null content marks a 404, 405 or 416,
    // which passes unchanged.
    if (rep.content) bend(rep);
  });
}

}  // namespace

FakeArtifactHost::FakeArtifactHost(const TestCa& ca) : cert_(ca.Server("artifacts", {})) {
  server_ = std::make_unique<FakeHttpsServer>(HttpsServerOptions{
      .caFile = ca.CaFile(), .certFile = cert_.cert, .keyFile = cert_.key, .requireClientCert = false});
  // The handler keeps this, so requests must have ended before the members go; the destructor
  // stops the server first.
  server_->HandlePrefix(kArtifactPrefix, [this](const HttpsRequest& r) { return answer(r); });
}

FakeArtifactHost::~FakeArtifactHost() { Stop(); }

void FakeArtifactHost::Stop() { server_->Stop(); }

void FakeArtifactHost::Put(const std::string& name, std::string content) {
  Put(name, std::make_shared<const std::string>(std::move(content)));
}

void FakeArtifactHost::Put(const std::string& name, std::shared_ptr<const std::string> content) {
  std::lock_guard lock(mu_);
  // Replacing a file swaps the pointer; a reply already being sent holds its own reference and
  // keeps the old bytes.
  files_[name] = std::move(content);
}

std::string FakeArtifactHost::Url(const std::string& name, const std::string& query) const {
  return fmt::format("https://127.0.0.1:{}{}{}{}{}", server_->Port(), kArtifactPrefix, name, query.empty() ? "" : "?",
                     query);
}

std::vector<ArtifactCall> FakeArtifactHost::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeArtifactHost::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

HttpsReply FakeArtifactHost::answer(const HttpsRequest& r) {
  const std::size_t q = r.target.find('?');
  {
    std::lock_guard lock(mu_);
    // Logged before a reply is chosen, so scripted faults and 404s count too.
    // "/artifacts/a.bin?x=1" is stored as name "a.bin" and query "x=1". The lock must end before
    // Answer, because serve takes the same non-recursive mutex.
    calls_.push_back({r.target.substr(0, q).substr(std::string_view(kArtifactPrefix).size()), HeaderValue(r, "Range"),
                      q == std::string::npos ? "" : r.target.substr(q + 1)});
  }
  return replies_.Answer(r, [this](const HttpsRequest& req) { return serve(req); });
}

HttpsReply FakeArtifactHost::serve(const HttpsRequest& r) {
  const std::string name = r.target.substr(0, r.target.find('?')).substr(std::string_view(kArtifactPrefix).size());
  const std::string range = HeaderValue(r, "Range");
  std::shared_ptr<const std::string> file;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(name); it != files_.end()) file = it->second;
  }
  if (r.method != "GET") return HttpsReply{.status = 405, .body = "", .contentType = "text/plain"};
  if (!file) return HttpsReply{.status = 404, .body = "no such artifact", .contentType = "text/plain"};

  const uint64_t total = file->size();
  HttpsReply rep{.status = 200, .body = "", .contentType = "application/octet-stream"};
  rep.content = file;
  rep.headers.emplace_back("Accept-Ranges", "bytes");
  // end is inclusive; an empty file needs its own case because total - 1 would wrap around.
  uint64_t start = 0, end = total == 0 ? 0 : total - 1;
  bool ranged = false;
  // A Range in another unit is ignored and gets the whole file with 200.
  if (range.starts_with("bytes=")) {
    std::string_view asked = std::string_view(range).substr(6);
    size_t dash = asked.find('-');
    auto s = dash == std::string_view::npos ? std::nullopt : number(asked.substr(0, dash));
    auto e = dash == std::string_view::npos ? std::nullopt : number(asked.substr(dash + 1));
    // A start is required, and it must lie inside the file, so an empty file refuses every
    // "bytes=" range.
    if (!s || *s >= total) {
      HttpsReply bad{.status = 416, .body = "", .contentType = "text/plain"};
      bad.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
      return bad;
    }
    start = *s;
    // For a 10-byte file, "bytes=4-99" is cut to 4-9, which makes contentLength 6; "bytes=4-"
    // gives the same.
    end = e ? std::min<uint64_t>(*e, total - 1) : total - 1;
    ranged = true;
  }
  rep.contentOffset = start;
  rep.contentLength = total == 0 ? 0 : end - start + 1;
  if (ranged) {
    rep.status = 206;
    rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end, total));
  }
  return rep;
}

ScriptedReply ArtifactFault::Status(int status) {
  // HTTP allows no body on 1xx, 204 and 304 replies.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  return HttpsReply{.status = status, .body = bodiless ? "" : "fault", .contentType = "text/plain"};
}

ScriptedReply ArtifactFault::Redirect(int status, std::string location) {
  HttpsReply rep{.status = status, .body = "", .contentType = "text/plain"};
  rep.headers.emplace_back("Location", std::move(location));
  return rep;
}

ScriptedReply ArtifactFault::DropMidBody(std::size_t bytes) {
  return bentWhereServed([bytes](HttpsReply& rep) { rep.dropAfter = bytes; });
}

ScriptedReply ArtifactFault::StallMidBody(std::size_t bytes, std::chrono::milliseconds stall) {
  return bentWhereServed([bytes, stall](HttpsReply& rep) {
    rep.dropAfter = bytes;
    rep.stallFor = stall;
  });
}

ScriptedReply ArtifactFault::WrongContentRange() {
  return bentWhereServed([](HttpsReply& rep) {
    for (auto& [k, v] : rep.headers) {
      // A 200 has no Content-Range and stays as it was. For bytes 4-9 of 10 the header becomes
      // "bytes 5-10/10", while the offset and length still select 4-9.
      if (k != "Content-Range") continue;
      const uint64_t start = rep.contentOffset, end = rep.contentOffset + rep.contentLength - 1;
      v = fmt::format("bytes {}-{}/{}", start + 1, end + 1, rep.content->size());
    }
  });
}

ScriptedReply ArtifactFault::WholeInsteadOfRange() {
  return ScriptedReply(ScriptedReply::Change([](const HttpsRequest& r, const HttpsHandler& own) {
    // The request is changed, not the reply: without the Range header serve takes its 200 path.
    // The call log still shows the range, since answer recorded it earlier.
    HttpsRequest unranged = r;
    std::erase_if(unranged.headers, [](const auto& h) { return IsHeader(h.first, "Range"); });
    return own(unranged);
  }));
}

ScriptedReply ArtifactFault::HugeContentLength(uint64_t declared) {
  return bentWhereServed([declared](HttpsReply& rep) { rep.declaredLength = declared; });
}

ScriptedReply ArtifactFault::ExtraBytes(std::size_t bytes) {
  // The extra bytes come from the file past the range (or zeros past its end), and the declared
  // length covers them, so a client that trusts it would take them.
  return bentWhereServed([bytes](HttpsReply& rep) {
    const std::string& file = *rep.content;
    const std::size_t asked = rep.contentLength;
    // With a 10-byte file, range 2-4 and 4 extra bytes, 7 bytes fit in the 8 left, so the window
    // just grows. With 9 extra, 12 do not fit, and a new buffer of the 3 asked bytes and 9 zeros
    // is sent.
    rep.contentLength = std::min<uint64_t>(asked + bytes, file.size() - rep.contentOffset);
    if (rep.contentLength < asked + bytes) {
      // The stored file is shared and const, so padding needs a copy. file refers into rep.content
      // and must be read before that is replaced.
      auto padded = std::make_shared<std::string>(file.substr(rep.contentOffset, asked));
      padded->append(bytes, '\0');
      rep.content = padded;
      rep.contentOffset = 0;
      rep.contentLength = padded->size();
    }
  });
}

}  // namespace fg::fakes
