#pragma once
// Texts a hostile peer may send (a body, a header, a code, a message, a time), and the check that
// an error holds them as the cutter shows them and is fit to keep and to log: bounded, valid
// UTF-8, no control byte but the line breaks and tabs of the error's own layout, no invisible or
// direction control, and no line of the peer's making. Header only, in fg_testing_base.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "commons/error.h"
#include "commons/quote.h"
#include "commons/utf8.h"

namespace fg::testing {

// What the hostile texts try to start a line of their own with.
inline constexpr std::string_view kForgedLine = "FORGED";

struct HostileText {
  std::string name;
  std::string text;
};

// Each text alone is what a peer sends; a path that wraps it (a JSON string, an XML element)
// escapes it as that format needs, so that the text itself arrives.
inline std::vector<HostileText> HostileTexts() {
  std::string controls(std::size_t{2} << 20, '\0');
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const auto k = static_cast<char>(i % 33);
    controls[i] = k == 32 ? '\x7f' : k;  // every C0 control and DEL, in turn
  }
  std::string twoByte = "x";  // an odd start: a cut at an even length falls inside a character
  for (int i = 0; i < 3000; ++i) twoByte += "\xc3\xa9";
  return {
      {"2 MiB of control bytes", std::move(controls)},
      {"a CR LF and a line of its own", "no\r\nFORGED line\nFORGED again"},
      {"invalid UTF-8", "a\xff\xfe\xc0\xaf" "b\xed\xa0\x80"},
      {"a multibyte character cut at its end", "caf\xc3"},
      {"a long text of two-byte characters", std::move(twoByte)},
      {"direction and invisible controls",
       "a\xe2\x80\xae" "DEGROF\xe2\x81\xa6" "b\xe2\x80\x8b\xef\xbb\xbf" "c\xd8\x9c" "d\xf3\xa0\x81\x81"},
  };
}

// text as a JSON string as a peer may write it: quote marks, backslashes and C0 controls escaped,
// every other byte as it is (invalid UTF-8 too, which a strict reader refuses).
inline std::string JsonStringOf(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// text as the content of an XML element: markup escaped, control bytes as character references
// (which XML refuses but for tab, CR and LF), every other byte as it is.
inline std::string XmlTextOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (b < 0x20) out += "&#" + std::to_string(b) + ";";
    else out += c;
  }
  return out;
}

namespace peer_text_internal {

inline char32_t codePoint(std::string_view s, std::size_t w) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (w == 1) return b(0);
  char32_t r = b(0) & (w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < w; ++k) r = (r << 6) | (b(k) & 0x3F);
  return r;
}

// The code points that show nothing or reorder what follows.
inline bool invisible(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0x061C || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2069) || r == 0xFEFF || (r >= 0xE0000 && r <= 0xE007F);
}

// What makes text unfit for an error or a log line; empty when nothing does.
inline std::string unfit(std::string_view text, std::size_t max) {
  if (text.size() > max) return std::to_string(text.size()) + " bytes, more than " + std::to_string(max);
  if (!commons::utf8::Valid(text)) return "invalid UTF-8";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t w = commons::utf8::ValidSequenceLength(text.substr(i));
    const char32_t r = codePoint(text.substr(i), w);
    if ((r < 0x20 && r != '\n' && r != '\t') || r == 0x7F || invisible(r)) {
      return fmt::format("a raw control U+{:04X} at byte {}", static_cast<unsigned>(r), i);
    }
    i += w;
  }
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
    if (line.starts_with(kForgedLine)) return "a line of the peer's making at byte " + std::to_string(at);
    at = end + 1;
  }
  return {};
}

}  // namespace peer_text_internal

// A text as a JSON or an XML reader takes it from JsonStringOf or XmlTextOf: each byte that starts
// no valid UTF-8 sequence becomes U+FFFD.
inline std::string Decoded(std::string_view text) { return commons::utf8::ToValid(std::string(text)); }

// How the cutter shows the start of text: its first characters escaped as commons::CutText and
// QuoteCut escape them, or with unquoted, as ShowUnquoted does (quote marks and backslashes kept),
// up to `bytes` bytes of that, ending between characters. It is shorter than any cut an error
// makes, so an error that holds the text at all holds this.
inline std::string ShownHead(std::string_view text, bool unquoted = false, std::size_t bytes = 48) {
  std::string head;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t w = std::max<std::size_t>(1, commons::utf8::ValidSequenceLength(text.substr(i)));
    std::string one(text.substr(i, w));
    if (!unquoted || (one != "\"" && one != "\\")) {
      one = commons::Quote(one);
      one = one.substr(1, one.size() - 2);
    }
    if (head.size() + one.size() > bytes) break;
    head += one;
    i += w;
  }
  return head;
}

namespace peer_text_internal {

// Whether text holds the start of sent as the cutter shows it, quoted or not.
inline bool holdsShown(std::string_view text, std::string_view sent) {
  return text.find(ShownHead(sent)) != std::string_view::npos ||
         text.find(ShownHead(sent, true)) != std::string_view::npos;
}

inline std::string notHeld(std::string_view text, std::string_view sent) {
  return "no " + commons::Quote(ShownHead(sent)) + " (the start of what the peer sent, as the cutter shows it) in " +
         commons::QuoteCut(text, 300, "text");
}

}  // namespace peer_text_internal

// What makes text unfit for an error or a log line, without asking what it holds: for a text that
// need not repeat what the peer sent (a whole log line, an answer that names no part of it).
inline std::string UnfitText(std::string_view text, std::size_t max) { return peer_text_internal::unfit(text, max); }

// What makes text unfit for an error or a log line (longer than max, invalid UTF-8, a raw control
// or invisible character, a line of the peer's making), or else that it does not hold the start
// of what the peer sent as the cutter shows it (ShownHead); empty when nothing. sent is the text
// as the code took it: Decoded for one read from a JSON or XML document.
inline std::string PeerTextFault(std::string_view text, std::size_t max, std::string_view sent) {
  if (auto fault = peer_text_internal::unfit(text, max); !fault.empty()) return fault;
  if (!peer_text_internal::holdsShown(text, sent)) return peer_text_internal::notHeld(text, sent);
  return {};
}

// The same as PeerTextFault for an error and every error of its cause chain (the text and the
// verbose text), each bounded by max; and besides, that one of them holds the start of what the
// peer sent as the cutter shows it (ShownHead), so that an error which dropped the peer's text
// fails too. An empty sent checks only the rest: for an error that names the fault of a document
// it could not read at all.
inline std::string ErrorTextFault(const Error& err, std::size_t max, std::string_view sent) {
  bool holds = false;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    for (const std::string* t : {&e->Message(), &e->Verbose()}) {
      if (auto fault = peer_text_internal::unfit(*t, max); !fault.empty()) {
        return fault + " in " + commons::QuoteCut(*t, 300, "text");
      }
      holds = holds || peer_text_internal::holdsShown(*t, sent);
    }
  }
  if (!holds) return peer_text_internal::notHeld(err.Message(), sent);
  return {};
}

}  // namespace fg::testing
