#pragma once
// The bodies of the daemon's remote-crypto routes, shared by the route handler (server/) and
// the Sysparts side that calls it (client/):
//   GET  /2016-11-01/remoteCrypto/publickey/<name>    -> GetPublicKeyResponse
//   GET  /2016-11-01/remoteCrypto/certificate/<name>  -> GetCertificateResponse
//   POST /2016-11-01/remoteCrypto/sign/<name>         SignUsingRequest -> SignUsingResponse
//   POST /2016-11-01/remoteCrypto/decrypt/<name>      DecryptUsingRequest -> DecryptUsingResponse
// Writing: every field always, in the order the records list them, no white space; byte
// strings as standard base64 with padding (absent: null); the big integers N, X and Y as bare
// decimal numbers (absent: null), however many digits they have.
// Reading: member names match without regard to ASCII case, the last of repeated members
// wins, unknown members are ignored, null leaves a number or string unset and clears a byte
// string; a value of the wrong JSON type, bad base64, an integer out of range or written with
// a fraction or exponent, or anything but one JSON document is an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/error.h"
#include "keyserver/hash.h"
#include "keyserver/key.h"
#include "keyserver/principal.h"

namespace fg::keyserver::remote {

inline constexpr std::string_view kPublicKeyPath = "/2016-11-01/remoteCrypto/publickey";
inline constexpr std::string_view kCertificatePath = "/2016-11-01/remoteCrypto/certificate";
inline constexpr std::string_view kSignPath = "/2016-11-01/remoteCrypto/sign";
inline constexpr std::string_view kDecryptPath = "/2016-11-01/remoteCrypto/decrypt";

inline constexpr std::string_view kPublicRSA = "public_rsa";
inline constexpr std::string_view kPublicEC = "public_ec";
inline constexpr std::string_view kDecryptRSAOAEP = "rsa_oaep";
inline constexpr std::string_view kDecryptRSAPKCS1v15 = "rsa_pkcs1v15";

// A byte string or a big integer's unsigned big-endian bytes (no leading zeros); none: null.
using Bytes = std::optional<std::string>;

struct RSAPublicKeyRecord {
  Bytes N;
  int64_t E = 0;
};

struct PortableECPublicKey {
  std::string CurveName;
  Bytes X;
  Bytes Y;
};

struct GetPublicKeyResponse {
  std::string Type;
  RSAPublicKeyRecord RSAPublicKey;
  PortableECPublicKey ECCPublicKey;
};

struct SignUsingRequest {
  Bytes Digest;
  HashId HashType = kHashNone;
};

struct SignUsingResponse {
  Bytes Signature;
};

struct RSAOAEPOptionsRecord {
  HashId Hash = kHashNone;
  Bytes Label;
};

struct RSAPKCS1v15OptionsRecord {
  int32_t SessionKeyLen = 0;
};

struct DecryptUsingRequest {
  std::string Type;
  RSAOAEPOptionsRecord RSAOAEPOptions;
  RSAPKCS1v15OptionsRecord RSAPKCS1v15Options;
  Bytes Ciphertext;
};

struct DecryptUsingResponse {
  Bytes Plaintext;
};

// A TLS certificate record. Only the chain travels: the other members ("PrivateKey",
// "SupportedSignatureAlgorithms", "OCSPStaple", "SignedCertificateTimestamps", "Leaf") are
// written as null and skipped when read. An empty chain is written as null.
struct TLSCertificate {
  std::vector<std::string> Certificate;  // DER, leaf first
};

struct GetCertificateResponse {
  TLSCertificate Certificate;
};

std::string Encode(const GetPublicKeyResponse& v);
std::string Encode(const SignUsingRequest& v);
std::string Encode(const SignUsingResponse& v);
std::string Encode(const DecryptUsingRequest& v);
std::string Encode(const DecryptUsingResponse& v);
std::string Encode(const GetCertificateResponse& v);

// Each reads into a value that starts out zero.
Status Decode(std::string_view json, GetPublicKeyResponse& out);
Status Decode(std::string_view json, SignUsingRequest& out);
Status Decode(std::string_view json, SignUsingResponse& out);
Status Decode(std::string_view json, DecryptUsingRequest& out);
Status Decode(std::string_view json, DecryptUsingResponse& out);
Status Decode(std::string_view json, GetCertificateResponse& out);

// Unsigned big-endian bytes as decimal digits ("0" for none or all zeros).
std::string BytesToDecimal(std::string_view bigEndian);
// Decimal digits (at most kMaxDecimalDigits) as unsigned big-endian bytes without leading
// zeros ("0" gives none).
inline constexpr std::size_t kMaxDecimalDigits = 4096;
Result<std::string> DecimalToBytes(std::string_view decimal);

// Where the daemon's local HTTP API listens: "localhost:" followed by the FG_DAEMON_PORT
// variable as it is, unchecked (nothing follows when it is unset).
std::string HTTPEndpoint();

// The key server's operations by principal name, as the remote-crypto routes offer them: the
// daemon answers them from its loader, Sysparts forwards them to the daemon.
class FullCryptoProvider {
 public:
  virtual ~FullCryptoProvider() = default;
  virtual Result<std::string> DecryptUsing(std::string_view name, std::string_view ciphertext,
                                           const DecrypterOptions& options) const = 0;
  virtual Result<CertificateChain> GetCertificate(std::string_view name) const = 0;
  virtual Result<PublicKey> GetPublicKey(std::string_view name) const = 0;
  virtual Result<std::string> SignUsing(std::string_view name, std::string_view digest,
                                        const SignerOptions& options) const = 0;
};

}  // namespace fg::keyserver::remote
