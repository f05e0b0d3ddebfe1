/*
 * Normalises slash-separated paths purely as text. Cleaning splits the path into elements kept on
 * a stack, lets ".." pop it, and joins what remains; joining and taking the parent directory both
 * build on that cleaned form.
 */
#include "commons/path.h"

#include <vector>

namespace fg::commons {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdotFloor = 0;  // leading ".." elements of a relative path stay
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // For "../a/../..", the first ".." sets the floor to 1, "a" is pushed and popped, and the
      // last ".." finds nothing above the floor and is kept, giving "../..".
      if (out.size() > dotdotFloor) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        dotdotFloor = out.size();
      }
      continue;
    }
    out.push_back(el);
  }
  std::string r;
  if (rooted) r.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r.push_back('/');
    r.append(out[k]);
  }
  if (r.empty()) r.push_back('.');  // not r = ".": g++ 12 warns wrongly about overlap
  return r;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  // Returns before cleaning, which would turn the empty text into ".".
  if (!any) return {};
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  std::string c = CleanPath(path);
  size_t slash = c.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return c.substr(0, slash);
}

}  // namespace fg::commons
