#include "commons/quote.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "commons/utf8.h"

namespace fg::commons {

namespace {

// The code point of a valid sequence of width w.
char32_t codePoint(std::string_view s, size_t w) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (w == 1) return b(0);
  char32_t r = b(0) & (w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < w; k++) r = (r << 6) | (b(k) & 0x3F);
  return r;
}

}  // namespace

// Beside the C1 controls, the no-break space and the line and paragraph separators: the format
// characters that show nothing or change how the text around them is laid out (soft hyphen,
// Arabic letter mark, Mongolian vowel separator, zero-width characters and direction marks,
// direction embeddings, overrides and isolates, word joiner and the invisible operators, the
// deprecated format controls, byte order mark, interlinear annotation marks, tag characters), so
// that no text another party chose can hide or reorder part of a line. Format characters that
// show a mark of their own (number signs, the end of ayah) stay as they are.
bool PrintableNonAscii(char32_t r) {
  if (r <= 0x9F || r == 0xA0 || r == 0xAD || r == 0x061C || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206F))
    return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  return true;
}

namespace {

// The form Quote shows the character at the start of s in (with keepMarks, quote marks and
// backslashes as they are), into piece; the bytes of s it takes (an invalid byte alone).
std::size_t escapeOne(std::string_view s, bool keepMarks, std::string& piece) {
  piece.clear();
  const size_t w = utf8::ValidSequenceLength(s);
  if (w == 0) {
    piece = fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    return 1;
  }
  const char32_t r = codePoint(s, w);
  if ((r == '"' || r == '\\') && !keepMarks) {
    piece += '\\';
    piece += static_cast<char>(r);
  } else if (r >= 0x20 && r < 0x7F) {
    piece += static_cast<char>(r);
  } else if (r < 0x80) {
    switch (r) {
      case '\a': piece = "\\a"; break;
      case '\b': piece = "\\b"; break;
      case '\f': piece = "\\f"; break;
      case '\n': piece = "\\n"; break;
      case '\r': piece = "\\r"; break;
      case '\t': piece = "\\t"; break;
      case '\v': piece = "\\v"; break;
      default: piece = fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    }
  } else if (PrintableNonAscii(r)) {
    piece.append(s.substr(0, w));
  } else if (r <= 0xFFFF) {
    piece = fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    piece = fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
  return w;
}

// Appends s as Quote shows it between its quotes (with keepMarks, quote marks and backslashes as
// they are), one character's form at a time, while the appended bytes stay within max; whether
// all of s went in, and in taken the bytes of s that did. A cut never splits a character nor its
// escape.
bool appendEscaped(std::string& out, std::string_view s, std::size_t max, bool keepMarks = false,
                   std::size_t* taken = nullptr) {
  const std::size_t start = out.size();
  std::string piece;
  size_t i = 0;
  bool whole = true;
  while (i < s.size()) {
    const size_t w = escapeOne(s.substr(i), keepMarks, piece);
    if (piece.size() > max - (out.size() - start)) {
      whole = false;
      break;
    }
    out += piece;
    i += w;
  }
  if (taken) *taken = i;
  return whole;
}

std::string cutNote(std::string_view what, std::size_t max) { return fmt::format("[{} cut at {} bytes]", what, max); }

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, std::string::npos);
  out += '"';
  return out;
}

std::string ShowUnquoted(std::string_view text, std::size_t max, bool& whole) {
  std::string out;
  whole = appendEscaped(out, text, max, true);
  return out;
}

std::string ShowUnquoted(std::string_view text, std::size_t max, bool& whole, std::size_t& taken) {
  std::string out;
  whole = appendEscaped(out, text, max, true, &taken);
  return out;
}

std::string CutText(std::string_view text, std::size_t max, std::string_view what) {
  std::string out;
  if (appendEscaped(out, text, max)) return out;
  return out + "\n" + cutNote(what, max);
}

std::string QuoteCut(std::string_view text, std::size_t max, std::string_view what) {
  std::string out = "\"";
  if (!appendEscaped(out, text, max)) out += "\\n" + cutNote(what, max);
  out += '"';
  return out;
}

std::string CutMiddle(std::string_view text, std::size_t head, std::size_t tail, std::string_view what) {
  if (tail >= text.size() || head >= text.size() - tail) return std::string(text);
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  std::size_t end = head;
  while (end > 0 && continuation(end)) --end;
  std::size_t from = text.size() - tail;
  while (from < text.size() && continuation(from)) ++from;
  return fmt::format("{}\n[{} bytes of {} cut]\n{}", text.substr(0, end), from - end, what, text.substr(from));
}

std::string CutToLine(std::string_view text, std::size_t head, std::size_t tail, std::string_view what) {
  std::string out;
  // Stops as soon as the escaped text passes the bound: a long text costs no more than a short.
  if (appendEscaped(out, text, head + tail, true)) return out;
  out.clear();
  std::size_t taken = 0;
  appendEscaped(out, text, head, true, &taken);
  // The last characters whose escaped forms fit in tail: escaped from a start at most tail bytes
  // before the end (a form is never shorter than its bytes), moved past continuation bytes so it
  // starts a character where the text is valid, and the first forms dropped while they overflow.
  std::size_t from = text.size() - std::min(tail, text.size() - taken);
  for (int k = 0; k < 3 && from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80; ++k) ++from;
  std::vector<std::pair<std::size_t, std::string>> forms;  // (offset in text, escaped form)
  std::size_t size = 0;
  std::string piece;
  for (std::size_t i = from; i < text.size();) {
    const std::size_t w = escapeOne(text.substr(i), true, piece);
    size += piece.size();
    forms.emplace_back(i, piece);
    i += w;
  }
  std::size_t first = 0;
  while (first < forms.size() && size > tail) size -= forms[first++].second.size();
  const std::size_t tailFrom = first < forms.size() ? forms[first].first : text.size();
  out += fmt::format(" [{} bytes of {} cut] ", tailFrom - taken, what);
  for (std::size_t k = first; k < forms.size(); ++k) out += forms[k].second;
  return out;
}

}  // namespace fg::commons
