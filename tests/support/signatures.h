#pragma once
// Checks requests a stand-in service received against the independent version-4 signing
// reference (tests/cloudsdk/signer/v4_reference.py), so a test proves what went on the wire was
// signed as the scheme says, not as our signer happens to compute it.
#include <string>
#include <utility>
#include <vector>

namespace fg::testing {

struct SignedRequest {
  std::string method;
  std::string target;  // path, with "?" and the query when there is one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string secretKey;  // of the key the request names
};

// A gtest failure for each request whose signature the reference does not compute alike;
// nothing when there is no request or no python3 on the machine.
void ExpectSignaturesVerify(const std::vector<SignedRequest>& requests);

}  // namespace fg::testing
