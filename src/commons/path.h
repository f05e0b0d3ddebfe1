#pragma once
// Lexical path handling shared by everything that names files of the system. Nothing here looks
// at the file system or follows links: paths are compared and joined as text.
#include <initializer_list>
#include <string>
#include <string_view>

namespace fg::commons {

// The shortest lexically equal path: repeated separators collapse, "." elements go, ".."
// removes the element before it (and is dropped right after the root), no trailing separator.
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; no elements (or only empty ones)
// give the empty text.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Everything before the last element of the cleaned path ("/" for a path directly under the
// root, "." for a single relative element).
std::string DirName(std::string_view path);

}  // namespace fg::commons
