// The debug handlers: dumps of the request as it goes on the wire and of the reply as it came
// back, to the configured logger, when the log level asks for them. Secrets never reach the
// dump: credential headers and signature or token query values are masked, and a body whose
// record holds a sensitive field is left out.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cloudsdk/body/body.h"
#include "cloudsdk/client/client.h"
#include "commons/json.h"

namespace fg::cloudsdk::client {

namespace {

constexpr std::array<std::string_view, 9> kSecretHeaders = {
    "Authorization",
    "X-Zth-Onesign_bearer_token",
    "X-Zanth-Kompute-Metadata-Token",
    "X-Zth-Security-Token",
    "X-Zth-Server-Side-Encryption-Customer-Key",
    "X-Zth-Copy-Source-Server-Side-Encryption-Customer-Key",
    "Proxy-Authorization",
    "Cookie",
    "Set-Cookie",  // a reply's session cookie is as good as a password
};
constexpr std::array<std::string_view, 2> kSecretQuery = {"X-Zth-Signature", "X-Zth-Security-Token"};

bool IsSecretHeader(std::string_view canonicalName) {
  return std::find(kSecretHeaders.begin(), kSecretHeaders.end(), canonicalName) != kSecretHeaders.end();
}

// The query with the values of secret parameters masked.
std::string MaskQuery(std::string_view query) {
  std::string out;
  for (std::size_t start = 0;;) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    std::string_view key = pair.substr(0, pair.find('='));
    if (start > 0) out += '&';
    bool secret = false;
    for (auto s : kSecretQuery) secret = secret || commons::EqualFoldAscii(key, s);
    if (secret && key.size() < pair.size()) out += fmt::format("{}={}", key, kMasked);
    else out += pair;
    if (end == query.size()) return out;
    start = end + 1;
  }
}

void AppendHeaders(std::string& out, const request::Header& h) {
  for (const auto& [name, values] : h) {
    for (const auto& v : values) out += fmt::format("{}: {}\r\n", name, IsSecretHeader(name) ? kMasked : std::string_view(v));
  }
}

void LogRequestDumpError(const request::Request& r, std::string_view err) {
  config::LogLine(*r.Config.Logger,
                  fmt::format("DEBUG ERROR: Request {}/{}:\n---[ REQUEST DUMP ERROR ]-----------------------------\n{}\n"
                              "------------------------------------------------------",
                              r.ClientInfo.ServiceName, r.Operation->Name, err));
}

void LogResponseDumpError(const request::Request& r, std::string_view err) {
  config::LogLine(*r.Config.Logger,
                  fmt::format("DEBUG ERROR: Response {}/{}:\n---[ RESPONSE DUMP ERROR ]-----------------------------\n{}\n"
                              "-----------------------------------------------------",
                              r.ClientInfo.ServiceName, r.Operation->Name, err));
}

// Collects what the reply's decoders read, for the body dump.
struct LogWriter {
  std::string buf;
};

// Reads from the reply body and keeps a copy of every byte read.
class TeeReaderCloser final : public body::Reader {
 public:
  TeeReaderCloser(std::shared_ptr<body::Reader> source, std::shared_ptr<LogWriter> w)
      : source_(std::move(source)), w_(std::move(w)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = source_->Read(buf);
    if (n && *n) w_->buf.append(buf.data(), *n);
    return n;
  }
  bool CanClose() const override { return true; }
  Status Close() override { return source_->Close(); }

 private:
  std::shared_ptr<body::Reader> source_;
  std::shared_ptr<LogWriter> w_;
};

void LogRequest(request::Request& r) {
  if (!config::AtLeast(r.Config.LogLevel, config::LogDebug) || !r.Config.Logger) return;
  const bool logBody = config::Matches(r.Config.LogLevel, config::LogDebugWithHTTPBody);
  const bool bodySeekable = body::IsReaderSeekable(r.Body.get());
  const auto& http = *r.HTTPRequest;

  std::string dump;
  std::string path = http.URL.Path.empty() ? "/" : http.URL.Path;
  if (!http.URL.RawQuery.empty()) path += "?" + MaskQuery(http.URL.RawQuery);
  dump += fmt::format("{} {} HTTP/1.1\r\n", http.Method, path);
  dump += fmt::format("Host: {}\r\n", http.Host.empty() ? http.URL.Host : http.Host);
  AppendHeaders(dump, http.Header);
  dump += "\r\n";
  if (logBody) {
    if (r.Params.type && r.Params.type->HasSensitive()) {
      dump += "(body left out: it holds sensitive fields)";
    } else {
      auto bytes = r.BodyBytes();
      if (!bytes) {
        LogRequestDumpError(r, bytes.error().Message());
        return;
      }
      // A stream was read up by the dump: the request goes on with the bytes read.
      if (!bodySeekable) r.SetReaderBody(std::make_shared<body::ReaderSeekerCloser>(body::NewBytesReader(*bytes)));
      if (r.Error) {
        LogRequestDumpError(r, r.Error->Message());
        return;
      }
      dump += *bytes;
    }
  }
  config::LogLine(*r.Config.Logger,
                  fmt::format("DEBUG: Request {}/{} Details:\n---[ REQUEST POST-SIGN ]-----------------------------\n{}\n"
                              "-----------------------------------------------------",
                              r.ClientInfo.ServiceName, r.Operation->Name, dump));
}

void LogResponse(request::Request& r) {
  if (!config::AtLeast(r.Config.LogLevel, config::LogDebug) || !r.Config.Logger) return;
  auto lw = std::make_shared<LogWriter>();
  if (!r.HTTPResponse) {
    LogResponseDumpError(r, "request's HTTPResponse is nil");
    return;
  }
  // Bodies of records with secrets (credential replies) are never dumped.
  const bool logBody = config::Matches(r.Config.LogLevel, config::LogDebugWithHTTPBody) &&
                       !(r.Data.type && r.Data.type->HasSensitive());
  if (logBody && r.HTTPResponse->Body)
    r.HTTPResponse->Body = std::make_shared<TeeReaderCloser>(r.HTTPResponse->Body, lw);

  request::HandlerFn dumpFn = [lw, logBody](request::Request& req) {
    if (!req.HTTPResponse) {
      LogResponseDumpError(req, "request's HTTPResponse is nil");
      return;
    }
    const auto& resp = *req.HTTPResponse;
    std::string dump = fmt::format("HTTP/1.1 {}\r\n", resp.Status.empty() ? std::to_string(resp.StatusCode) : resp.Status);
    AppendHeaders(dump, resp.Header);
    dump += "\r\n";
    config::LogLine(*req.Config.Logger,
                    fmt::format("DEBUG: Response {}/{} Details:\n---[ RESPONSE ]--------------------------------------\n{}\n"
                                "-----------------------------------------------------",
                                req.ClientInfo.ServiceName, req.Operation->Name, dump));
    if (logBody) config::LogLine(*req.Config.Logger, lw->buf);
  };
  request::NamedHandler h{std::string(kLogResponseBodyHandler), std::move(dumpFn)};
  r.Handlers.Unmarshal.SetBackNamed(h);
  r.Handlers.UnmarshalError.SetBackNamed(h);
}

}  // namespace

request::NamedHandler LogHTTPRequestHandler() { return {std::string(kLogRequestHandler), LogRequest}; }

request::NamedHandler LogHTTPResponseHandler() { return {std::string(kLogResponseHandler), LogResponse}; }

}  // namespace fg::cloudsdk::client
