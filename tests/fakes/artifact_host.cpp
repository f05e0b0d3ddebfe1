#include "fakes/artifact_host.h"

#include <charconv>

#include <fmt/format.h>

namespace fg::fakes {
namespace {

std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string header(const HttpsRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return v;
  }
  return {};
}

}  // namespace

FakeArtifactHost::FakeArtifactHost(const TestCa& ca) : cert_(ca.Server("artifacts", {})) {
  server_ = std::make_unique<FakeHttpsServer>(HttpsServerOptions{
      .caFile = ca.CaFile(), .certFile = cert_.cert, .keyFile = cert_.key, .requireClientCert = false});
  server_->HandlePrefix(kArtifactPrefix, [this](const HttpsRequest& r) { return answer(r); });
}

FakeArtifactHost::~FakeArtifactHost() { Stop(); }

void FakeArtifactHost::Stop() { server_->Stop(); }

void FakeArtifactHost::Put(const std::string& name, std::string content) {
  Put(name, std::make_shared<const std::string>(std::move(content)));
}

void FakeArtifactHost::Put(const std::string& name, std::shared_ptr<const std::string> content) {
  std::lock_guard lock(mu_);
  files_[name] = std::move(content);
}

std::string FakeArtifactHost::Url(const std::string& name, const std::string& query) const {
  return fmt::format("https://127.0.0.1:{}{}{}{}{}", server_->Port(), kArtifactPrefix, name, query.empty() ? "" : "?",
                     query);
}

void FakeArtifactHost::Queue(ArtifactFault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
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
  const std::string path = r.target.substr(0, q);
  ArtifactCall call{path.substr(std::string_view(kArtifactPrefix).size()), header(r, "Range"),
                    q == std::string::npos ? "" : r.target.substr(q + 1)};
  std::shared_ptr<const std::string> file;
  std::optional<ArtifactFault> fault;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = files_.find(call.name); it != files_.end()) file = it->second;
    if (!faults_.empty()) {
      fault = std::move(faults_.front());
      faults_.pop_front();
    }
  }
  using K = ArtifactFault::Kind;
  if (fault && fault->kind == K::Status) {
    const bool bodiless = fault->status < 200 || fault->status == 204 || fault->status == 304;
    return HttpsReply{.status = fault->status, .body = bodiless ? "" : "fault", .contentType = "text/plain"};
  }
  if (fault && fault->kind == K::Redirect) {
    HttpsReply rep{.status = fault->status, .body = "", .contentType = "text/plain"};
    rep.headers.emplace_back("Location", fault->location);
    return rep;
  }
  if (r.method != "GET") return HttpsReply{.status = 405, .body = "", .contentType = "text/plain"};
  if (!file) return HttpsReply{.status = 404, .body = "no such artifact", .contentType = "text/plain"};

  const uint64_t total = file->size();
  HttpsReply rep{.status = 200, .body = "", .contentType = "application/octet-stream"};
  rep.content = file;
  rep.headers.emplace_back("Accept-Ranges", "bytes");
  uint64_t start = 0, end = total == 0 ? 0 : total - 1;
  bool ranged = false;
  if (call.range.starts_with("bytes=") && !(fault && fault->kind == K::WholeInsteadOfRange)) {
    std::string_view spec = std::string_view(call.range).substr(6);
    size_t dash = spec.find('-');
    auto s = dash == std::string_view::npos ? std::nullopt : number(spec.substr(0, dash));
    auto e = dash == std::string_view::npos ? std::nullopt : number(spec.substr(dash + 1));
    if (!s || *s >= total) {
      HttpsReply bad{.status = 416, .body = "", .contentType = "text/plain"};
      bad.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
      return bad;
    }
    start = *s;
    end = e ? std::min<uint64_t>(*e, total - 1) : total - 1;
    ranged = true;
  }
  rep.contentOffset = start;
  rep.contentLength = total == 0 ? 0 : end - start + 1;
  if (ranged) {
    rep.status = 206;
    uint64_t shownStart = start, shownEnd = end;
    if (fault && fault->kind == K::WrongContentRange) ++shownStart, ++shownEnd;
    rep.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", shownStart, shownEnd, total));
  }
  if (fault) {
    switch (fault->kind) {
      case K::DropMidBody: rep.dropAfter = fault->bytes; break;
      case K::StallMidBody:
        rep.dropAfter = fault->bytes;
        rep.stallFor = std::chrono::milliseconds(fault->stallMs);
        break;
      case K::HugeContentLength: rep.declaredLength = fault->declared; break;
      case K::ExtraBytes:
        // The extra bytes come from the file past the range (or zeros past its end), and the
        // declared length covers them, so a client that trusts it would take them.
        rep.contentLength = std::min<uint64_t>(rep.contentLength + fault->bytes, total - start);
        if (rep.contentLength < end - start + 1 + fault->bytes) {
          auto padded = std::make_shared<std::string>(file->substr(start, end - start + 1));
          padded->append(fault->bytes, '\0');
          rep.content = padded;
          rep.contentOffset = 0;
          rep.contentLength = padded->size();
        }
        break;
      default: break;
    }
  }
  return rep;
}

}  // namespace fg::fakes
