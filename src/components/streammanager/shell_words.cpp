/*
 * Splits text into words in one pass from left to right, with a single open word: quoted and
 * escaped pieces are appended to it, and a blank outside quotes closes it. The first malformed
 * quote or trailing backslash fails the whole call, so no partial list is returned.
 */
#include "components/streammanager/shell_words.h"

namespace fg::components::streammanager {

Result<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // a word is open, even an empty one made by quotes
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return Fail("backslash at the end of the text");
      ++i;
      if (text[i] != '\n') {
        word.push_back(text[i]);
        inWord = true;
      }
      continue;
    }
    if (c == '\'') {
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return Fail("unclosed single quote");
      word.append(text.substr(i + 1, end - i - 1));
      inWord = true;
      // Stops on the closing quote; the loop's own step then moves past it.
      i = end;
      continue;
    }
    if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= text.size()) return Fail("unclosed double quote");
        const char d = text[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < text.size()) {
          const char n = text[i + 1];
          if (n == '$' || n == '`' || n == '"' || n == '\\') {
            word.push_back(n);
            ++i;
            continue;
          }
          if (n == '\n') {
            ++i;
            continue;
          }
        }
        word.push_back(d);
      }
      continue;
    }
    word.push_back(c);
    inWord = true;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

}  // namespace fg::components::streammanager
