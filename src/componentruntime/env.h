#pragma once
// What a system component reads from its environment before it can talk to the daemon: plain
// variables, and the worker token that opens its IPC connections.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::componentruntime {

inline constexpr std::string_view kTokenEnv = "ZANTH_CONTAINER_AUTHORIZATION_TOKEN";
inline constexpr std::string_view kIpcSockFileEnv = "IPC_SOCK_FILE";

// The variable's value when it exists, also when it is empty; otherwise
// "OS env var <name> doesn't exist".
Result<std::string> GetOSEnv(std::string_view name);
// The variable's value, or the empty text when it is not set.
std::string EnvOrEmpty(const char* name);

// The 16 bytes of the worker token in ZANTH_CONTAINER_AUTHORIZATION_TOKEN ("Basic " and the
// standard base64 of the token's UUID text; the blank is optional). Errors: the missing
// variable's, the base64 decoder's, or ParseTokenUUID's.
Result<std::array<uint8_t, 16>> GetTokenFromOSEnv();

// The bytes of a UUID in its canonical text form: lower-case hexadecimal groups of 8-4-4-4-12
// digits joined by "-", the third beginning with a version digit 1 to 5, optionally in braces
// and optionally after "urn:uuid:". Any other shape gives "Invalid UUID string"; a group of the
// right shape holding a letter beyond "f" gives the hexadecimal decoder's error, which does
// not quote the digit.
Result<std::array<uint8_t, 16>> ParseTokenUUID(std::string_view text);

}  // namespace fg::componentruntime
