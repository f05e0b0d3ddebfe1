#pragma once
#include <string>
#include <string_view>

namespace fg::commons {

// s in double quotes, safe to print on one line: quote and backslash escaped, \a \b \f \n \r \t \v,
// other control bytes and invalid UTF-8 bytes as \xNN, non-printable code points as \uNNNN,
// printable UTF-8 kept as it is.
std::string Quote(std::string_view s);

}  // namespace fg::commons
