#include "keyserver/pem.h"

#include "commons/base64.h"

namespace fg::keyserver {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// The next line of in (without its line feed); in is left after it.
std::optional<std::string_view> nextLine(std::string_view& in) {
  if (in.empty()) return std::nullopt;
  const auto eol = in.find('\n');
  std::string_view line = in.substr(0, eol);
  in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
  return trimRight(line);
}

// The block whose BEGIN line has just been read, or none when it is not well formed.
std::optional<PemBlock> readBody(std::string_view type, std::string_view& in) {
  std::string body;
  bool inHeaders = true;
  while (auto l = nextLine(in)) {
    if (l->starts_with(kEnd)) {
      if (l->substr(kEnd.size()) != std::string(type) + std::string(kDashes)) return std::nullopt;
      auto der = commons::Base64Decode(body);
      if (!der) return std::nullopt;
      return PemBlock{std::string(type), std::move(*der)};
    }
    if (inHeaders) {
      if (l->find(':') != std::string_view::npos) continue;  // "Proc-Type: ..." and the like
      inHeaders = false;
      if (l->empty()) continue;  // the blank line after the headers
    }
    for (char c : *l)
      if (c != ' ' && c != '\t' && c != '\r') body.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PemBlock> NextPemBlock(std::string_view& rest) {
  while (auto line = nextLine(rest)) {
    const auto at = line->find(kBegin);
    if (at == std::string_view::npos) continue;
    std::string_view head = line->substr(at + kBegin.size());
    if (!head.ends_with(kDashes)) continue;
    head.remove_suffix(kDashes.size());
    std::string_view after = rest;
    if (auto block = readBody(head, after)) {
      rest = after;
      return block;
    }
    // Not well formed: look for the next block after this BEGIN line.
  }
  return std::nullopt;
}

}  // namespace fg::keyserver
