/*
 * Turns the remote-crypto records into JSON text and back, and converts big integers between
 * big-endian bytes and decimal digits. Encoding drives a JsonWriter through small member helpers
 * and ends in finish. Decoding parses the whole text into a tree of nodes, then walks it with one
 * callback per object that picks a reader by member name. The first failure ends the walk, and
 * members stored before it stay in the output, so a record is complete only when Decode succeeds.
 */
#include "keyserver/remote/remote.h"

#include <cstdlib>
#include <limits>
#include <type_traits>

#include "commons/base64.h"
#include "commons/json.h"
#include "commons/json_writer.h"
#include "keyserver/remote/wire_json_internal.h"

namespace fg::keyserver::remote {

namespace {

using commons::JsonWriter;
using keyserver::remote::wire::Node;

// ---- writing ----

void bytesMember(JsonWriter& w, std::string_view name, const Bytes& v) {
  // A present but empty string is still written as a string, which keeps it distinct from an
  // absent one.
  w.Key(name);
  if (v) {
    w.String(commons::Base64Encode(*v));
  } else {
    w.Null();
  }
}

void bigMember(JsonWriter& w, std::string_view name, const Bytes& v) {
  w.Key(name);
  if (v) {
    // Written raw because the value can exceed every native integer type. BytesToDecimal yields
    // bare digits without leading zeros, which is a valid JSON number; a present but empty value
    // becomes 0.
    w.Raw(BytesToDecimal(*v));
  } else {
    w.Null();
  }
}

std::string finish(JsonWriter& w) {
  // Every call above is well placed and writes no floating-point number, so nothing can fail.
  auto text = w.Finish();
  // The encoders return plain text and have no way to report an error, so a writer failure would
  // reach the caller as an empty body.
  return text ? std::move(*text) : std::string();
}

// ---- reading ----

bool sameName(std::string_view a, std::string_view b) { return commons::EqualFoldAscii(a, b); }

Error typeError(const Node& n, std::string_view field, std::string_view want) {
  // Booleans are named here, the other kinds by KindName. A true given for the session key length
  // reads "json: field RSAPKCS1v15Options.SessionKeyLen of type integer cannot hold a JSON
  // boolean".
  const std::string_view got = n.kind == Node::Kind::Bool ? std::string_view("boolean") : keyserver::remote::wire::KindName(n.kind);
  return Error::Format("json: field {} of type {} cannot hold a JSON {}", field, want, got);
}

Status readBytes(const Node& n, std::string_view field, Bytes& out) {
  if (n.kind == Node::Kind::Null) {
    // When a member is repeated, a later null erases the earlier value here, whereas readString
    // and readInt keep it.
    out.reset();
    return Ok();
  }
  if (n.kind != Node::Kind::String) return Fail(typeError(n, field, "bytes"));
  auto b = commons::Base64Decode(n.text);
  if (!b) return Fail(Error::Wrap(field, b.error()));
  // Assigned only after decoding succeeded, so bad base64 leaves the former value in place.
  out = std::move(*b);
  return Ok();
}

Status readString(const Node& n, std::string_view field, std::string& out) {
  if (n.kind == Node::Kind::Null) return Ok();
  if (n.kind != Node::Kind::String) return Fail(typeError(n, field, "text"));
  out = n.text;
  return Ok();
}

// Parses the number's text digit by digit instead of going through floating point, so 64-bit
// values stay exact and the limits are those of T itself.
template <class T>
Status readInt(const Node& n, std::string_view field, T& out) {
  static_assert(std::is_integral_v<T>);
  constexpr std::string_view want = std::is_signed_v<T> ? "integer" : "unsigned integer";
  if (n.kind == Node::Kind::Null) return Ok();
  if (n.kind != Node::Kind::Number) return Fail(typeError(n, field, want));
  std::string_view t = n.text;
  const bool negative = t.starts_with('-');
  if (negative) t.remove_prefix(1);
  // A point, an exponent or a plus sign is not a digit and fails here, so 1.0 and 1e3 are refused
  // even though they are whole. An unsigned target refuses any minus sign, including -0.
  if (t.find_first_not_of("0123456789") != std::string_view::npos || (negative && !std::is_signed_v<T>))
    return Fail(Error::Format("json: field {} of type {} cannot hold the number {}", field, want, n.text));
  // Accumulated as a negative number so the most negative value fits too.
  using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
  const Wide lo = negative ? static_cast<Wide>(std::numeric_limits<T>::min()) : 0;
  const Wide hi = static_cast<Wide>(std::numeric_limits<T>::max());
  Wide v = 0;
  for (char c : t) {
    const Wide d = c - '0';
    if (negative) {
      // Tests before multiplying, so v never overflows. Division truncates towards zero, which
      // rounds the bound the right way for negatives. For int32_t with v = -214748364, digit 8
      // gives the bound -214748364 and passes, while digit 9 gives -214748363 and fails.
      if (v < (lo + d) / 10) return Fail(Error::Format("json: field {} of type {} cannot hold the number {}", field, want, n.text));
      v = v * 10 - d;
    } else {
      // The mirror case: for int32_t with v = 214748364, digit 7 gives the bound 214748364 and
      // passes, digit 8 gives 214748363 and fails.
      if (v > (hi - d) / 10) return Fail(Error::Format("json: field {} of type {} cannot hold the number {}", field, want, n.text));
      v = v * 10 + d;
    }
  }
  out = static_cast<T>(v);
  return Ok();
}

Status readBig(const Node& n, std::string_view field, Bytes& out) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return Ok();
  }
  if (n.kind != Node::Kind::Number) return Fail(typeError(n, field, "big integer"));
  // The node's text keeps its sign, point and exponent, so this one test refuses negative,
  // fractional and exponent forms.
  if (n.text.find_first_not_of("0123456789") != std::string::npos)
    return Fail(Error::Format("json: field {} is not a non-negative integer", field));
  auto b = DecimalToBytes(n.text);
  if (!b) return Fail(Error::Wrap(field, b.error()));
  // The number 0 becomes a present but empty string, not an absent one, and bigMember writes it
  // back as 0.
  out = std::move(*b);
  return Ok();
}

// Calls each(name, value) for every member of an object; null is an object without members.
template <class F>
Status readObject(const Node& n, std::string_view field, F&& each) {
  if (n.kind == Node::Kind::Null) return Ok();
  // Only readDocument passes an empty field name, so the top level is reported as "(body)".
  if (n.kind != Node::Kind::Object) return Fail(typeError(n, field.empty() ? "(body)" : field, "object"));
  for (const auto& [name, value] : n.members) {
    if (auto st = each(name, value); !st) return st;
  }
  return Ok();
}

// The whole text must parse before the first callback runs, so malformed JSON leaves the output
// untouched. A document that is just null succeeds and changes nothing.
template <class F>
Status readDocument(std::string_view json, F&& each) {
  auto root = keyserver::remote::wire::Parse(json);
  if (!root) return Fail(root.error());
  return readObject(*root, "", each);
}

// limbs = limbs * mul + add, over base 2^32 little-endian limbs.
void mulAdd(std::vector<uint32_t>& limbs, uint32_t mul, uint32_t add) {
  uint64_t carry = add;
  for (uint32_t& l : limbs) {
    // Cannot overflow: the largest product of two 32-bit values plus a 32-bit carry still fits in
    // 64 bits.
    const uint64_t v = static_cast<uint64_t>(l) * mul + carry;
    l = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  // The carry fits one limb. A zero carry is not stored, so the value zero stays an empty list and
  // the top limb is never zero.
  if (carry) limbs.push_back(static_cast<uint32_t>(carry));
}

}  // namespace

// Each byte multiplies the number so far by 256 and adds itself. For 3B 9A CA 00 the first three
// bytes give 3906250; the last gives 1000000000, which splits into limb 0 and carry 1 and prints
// as "1" followed by "000000000".
std::string BytesToDecimal(std::string_view bigEndian) {
  // Base 10^9 little-endian limbs, fed one byte at a time.
  constexpr uint32_t kBase = 1000000000;
  std::vector<uint32_t> limbs;
  for (unsigned char byte : bigEndian) {
    uint64_t carry = byte;
    for (uint32_t& l : limbs) {
      const uint64_t v = static_cast<uint64_t>(l) * 256 + carry;
      l = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    // Leading zero bytes leave no carry and add no limb, so the top limb is never zero and the
    // output has no leading zeros.
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  if (limbs.empty()) return "0";
  std::string out = fmt::format("{}", limbs.back());
  // Lower limbs need padding to nine digits, or their inner zeros would vanish; the top limb is
  // already printed, so the loop starts one below it.
  for (size_t i = limbs.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs[i]);
  return out;
}

Result<std::string> DecimalToBytes(std::string_view decimal) {
  if (decimal.empty() || decimal.find_first_not_of("0123456789") != std::string_view::npos)
    return Failf("not a decimal number");
  // The work grows with the square of the length, so the limit also bounds the time spent on one
  // number.
  if (decimal.size() > kMaxDecimalDigits) return Failf("number of {} digits is too long", decimal.size());
  std::vector<uint32_t> limbs;
  // Nine digits at a time.
  size_t i = 0;
  // The first chunk takes the odd digits so that the others are full nines. "4294967296" splits
  // into 4 and 294967296; the second step gives limbs 0 and 1, and the result is the bytes 01 00
  // 00 00 00.
  const size_t first = decimal.size() % 9 == 0 ? 9 : decimal.size() % 9;
  for (size_t len = first; i < decimal.size(); i += len, len = 9) {
    uint32_t chunk = 0, mul = 1;
    for (char c : decimal.substr(i, len)) {
      chunk = chunk * 10 + static_cast<uint32_t>(c - '0');
      // Ends as ten to the chunk's length, at most 10^9, which still fits 32 bits.
      mul *= 10;
    }
    mulAdd(limbs, mul, chunk);
  }
  std::string out;
  out.reserve(limbs.size() * 4);
  for (size_t k = limbs.size(); k-- > 0;) {
    // Top limb first and high byte first gives big-endian order.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(limbs[k] >> s));
  }
  const size_t nz = out.find_first_not_of('\0');
  // The top limb can contribute up to three zero bytes, which are cut here. Zero has no limbs at
  // all, so its result is empty.
  return nz == std::string::npos ? std::string() : out.substr(nz);
}

std::string HTTPEndpoint() {
  const char* port = std::getenv("FG_DAEMON_PORT");
  // getenv returns null for an unset variable, which must not be appended to a string.
  return std::string("localhost:") + (port ? port : "");
}

// ---- records ----

std::string Encode(const GetPublicKeyResponse& v) {
  JsonWriter w;
  w.BeginObject().Member("Type", v.Type);
  w.Key("RSAPublicKey").BeginObject();
  bigMember(w, "N", v.RSAPublicKey.N);
  w.Member("E", v.RSAPublicKey.E).EndObject();
  // Written whatever Type says: an untouched record goes out as
  // {"CurveName":"","X":null,"Y":null}.
  w.Key("ECCPublicKey").BeginObject().Member("CurveName", v.ECCPublicKey.CurveName);
  bigMember(w, "X", v.ECCPublicKey.X);
  bigMember(w, "Y", v.ECCPublicKey.Y);
  w.EndObject().EndObject();
  return finish(w);
}

std::string Encode(const SignUsingRequest& v) {
  JsonWriter w;
  w.BeginObject();
  bytesMember(w, "Digest", v.Digest);
  w.Member("HashType", v.HashType).EndObject();
  return finish(w);
}

std::string Encode(const SignUsingResponse& v) {
  JsonWriter w;
  w.BeginObject();
  bytesMember(w, "Signature", v.Signature);
  w.EndObject();
  return finish(w);
}

std::string Encode(const DecryptUsingRequest& v) {
  JsonWriter w;
  w.BeginObject().Member("Type", v.Type);
  w.Key("RSAOAEPOptions").BeginObject().Member("Hash", v.RSAOAEPOptions.Hash);
  bytesMember(w, "Label", v.RSAOAEPOptions.Label);
  w.EndObject();
  // Widened for the writer; readInt checks the range again when narrowing back to int32_t.
  w.Key("RSAPKCS1v15Options").BeginObject().Member("SessionKeyLen", static_cast<int64_t>(v.RSAPKCS1v15Options.SessionKeyLen));
  w.EndObject();
  bytesMember(w, "Ciphertext", v.Ciphertext);
  w.EndObject();
  return finish(w);
}

std::string Encode(const DecryptUsingResponse& v) {
  JsonWriter w;
  w.BeginObject();
  bytesMember(w, "Plaintext", v.Plaintext);
  w.EndObject();
  return finish(w);
}

std::string Encode(const GetCertificateResponse& v) {
  JsonWriter w;
  // Two nested members share this name: the outer is the response's record, the inner its list of
  // certificates.
  w.BeginObject().Key("Certificate").BeginObject().Key("Certificate");
  if (v.Certificate.Certificate.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& der : v.Certificate.Certificate) w.String(commons::Base64Encode(der));
    w.EndArray();
  }
  for (std::string_view name : {"PrivateKey", "SupportedSignatureAlgorithms", "OCSPStaple",
                                "SignedCertificateTimestamps", "Leaf"})
    w.Key(name).Null();
  w.EndObject().EndObject();
  return finish(w);
}

Status Decode(std::string_view json, GetPublicKeyResponse& out) {
  return readDocument(json, [&](std::string_view name, const Node& v) -> Status {
    if (sameName(name, "Type")) return readString(v, "Type", out.Type);
    if (sameName(name, "RSAPublicKey"))
      return readObject(v, "RSAPublicKey", [&](std::string_view n, const Node& m) -> Status {
        if (sameName(n, "N")) return readBig(m, "RSAPublicKey.N", out.RSAPublicKey.N);
        if (sameName(n, "E")) return readInt(m, "RSAPublicKey.E", out.RSAPublicKey.E);
        return Ok();
      });
    if (sameName(name, "ECCPublicKey"))
      return readObject(v, "ECCPublicKey", [&](std::string_view n, const Node& m) -> Status {
        if (sameName(n, "CurveName")) return readString(m, "ECCPublicKey.CurveName", out.ECCPublicKey.CurveName);
        if (sameName(n, "X")) return readBig(m, "ECCPublicKey.X", out.ECCPublicKey.X);
        if (sameName(n, "Y")) return readBig(m, "ECCPublicKey.Y", out.ECCPublicKey.Y);
        return Ok();
      });
    return Ok();
  });
}

Status Decode(std::string_view json, SignUsingRequest& out) {
  return readDocument(json, [&](std::string_view name, const Node& v) -> Status {
    if (sameName(name, "Digest")) return readBytes(v, "Digest", out.Digest);
    // readInt takes its limits from HashId, which must therefore stay an integral type.
    if (sameName(name, "HashType")) return readInt(v, "HashType", out.HashType);
    return Ok();
  });
}

Status Decode(std::string_view json, SignUsingResponse& out) {
  return readDocument(json, [&](std::string_view name, const Node& v) -> Status {
    if (sameName(name, "Signature")) return readBytes(v, "Signature", out.Signature);
    return Ok();
  });
}

Status Decode(std::string_view json, DecryptUsingRequest& out) {
  return readDocument(json, [&](std::string_view name, const Node& v) -> Status {
    if (sameName(name, "Type")) return readString(v, "Type", out.Type);
    // Both option records are read whatever Type says, and in whatever order the members come.
    if (sameName(name, "RSAOAEPOptions"))
      return readObject(v, "RSAOAEPOptions", [&](std::string_view n, const Node& m) -> Status {
        if (sameName(n, "Hash")) return readInt(m, "RSAOAEPOptions.Hash", out.RSAOAEPOptions.Hash);
        if (sameName(n, "Label")) return readBytes(m, "RSAOAEPOptions.Label", out.RSAOAEPOptions.Label);
        return Ok();
      });
    if (sameName(name, "RSAPKCS1v15Options"))
      return readObject(v, "RSAPKCS1v15Options", [&](std::string_view n, const Node& m) -> Status {
        if (sameName(n, "SessionKeyLen"))
          return readInt(m, "RSAPKCS1v15Options.SessionKeyLen", out.RSAPKCS1v15Options.SessionKeyLen);
        return Ok();
      });
    if (sameName(name, "Ciphertext")) return readBytes(v, "Ciphertext", out.Ciphertext);
    return Ok();
  });
}

Status Decode(std::string_view json, DecryptUsingResponse& out) {
  return readDocument(json, [&](std::string_view name, const Node& v) -> Status {
    if (sameName(name, "Plaintext")) return readBytes(v, "Plaintext", out.Plaintext);
    return Ok();
  });
}

Status Decode(std::string_view json, GetCertificateResponse& out) {
  return readDocument(json, [&](std::string_view name, const Node& v) -> Status {
    if (!sameName(name, "Certificate")) return Ok();
    return readObject(v, "Certificate", [&](std::string_view n, const Node& m) -> Status {
      if (!sameName(n, "Certificate")) return Ok();  // the rest of the record does not travel
      auto& chain = out.Certificate.Certificate;
      if (m.kind == Node::Kind::Null) {
        chain.clear();
        return Ok();
      }
      if (m.kind != Node::Kind::Array) return Fail(typeError(m, "Certificate.Certificate", "list of bytes"));
      // Cleared before filling, so a repeated list replaces the earlier one instead of extending
      // it.
      chain.clear();
      for (const Node& item : m.items) {
        Bytes der;
        if (auto st = readBytes(item, "Certificate.Certificate", der); !st) return st;
        // A null item becomes an empty entry, which keeps the positions of the others.
        chain.push_back(der.value_or(std::string()));
      }
      return Ok();
    });
  });
}

}  // namespace fg::keyserver::remote
