#pragma once
// The one table of HTTP reason phrases, shared by the HTTP client, the cloud SDK and the local
// servers.
#include <string_view>

namespace fg::commons {

// The standard reason phrase of a status code ("Not Found" for 404); empty when it has none.
std::string_view HttpStatusReason(int code);

}  // namespace fg::commons
