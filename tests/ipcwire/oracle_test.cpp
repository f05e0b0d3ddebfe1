// Checks the hand-written IpcMsg codec against the reference protobuf implementation for
// Python, in both directions: bytes we encode are decoded (and re-encoded) there, and bytes it
// encodes, unknown fields and groups included, are decoded here. Skipped where python3 with its
// protobuf module or protoc is missing.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipcwire/ipc_msg.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace fg::ipcwire {
namespace {

namespace fs = std::filesystem;

// These fields have no presence, so the reference implementation leaves out empty values when it
// encodes. That is the behaviour our encoder is compared with, byte for byte. The file name and
// package also matter to the script, which uses the generated module ipc_pb2.
constexpr const char* kIpcProto = R"(syntax = "proto3";
package ipc;
message IpcMsg {
  string function_name = 1;
  string invocation_type = 2;
  string invocation_id = 3;
  string invoker_zrn = 4;
  string client_context = 5;
  string function_error = 6;
  bytes payload = 15;
}
)";

// Messages that share IpcMsg's field numbers: one with presence on every field, so empty values
// can be sent, and one with fields IpcMsg does not have before, between and after its own.
constexpr const char* kOracleProto = R"(syntax = "proto3";
package oracle;
message WithPresence {
  optional string function_name = 1;
  optional string invocation_type = 2;
  optional string invocation_id = 3;
  optional string invoker_zrn = 4;
  optional string client_context = 5;
  optional string function_error = 6;
  optional bytes payload = 15;
}
message Nested { int32 a = 1; string s = 2; }
message Wide {
  string function_name = 1;
  string invocation_type = 2;
  string invocation_id = 3;
  string invoker_zrn = 4;
  string client_context = 5;
  string function_error = 6;
  int64 f7 = 7;
  fixed64 f8 = 8;
  fixed32 f9 = 9;
  bytes f10 = 10;
  sint32 f11 = 11;
  Nested f12 = 12;
  repeated uint64 f13 = 13;
  float f14 = 14;
  bytes payload = 15;
  uint64 f16 = 16;
  double f17 = 17;
  string f2047 = 2047;
  int32 fmax = 536870911;
}
)";

// Groups exist only in proto2.
constexpr const char* kGroupsProto = R"(syntax = "proto2";
package groups;
message Grouped {
  optional string function_name = 1;
  optional group Outer = 7 {
    optional int32 a = 1;
    repeated group Inner = 2 {
      optional string s = 1;
      optional group Deep = 3 { optional fixed32 z = 1; }
    }
  }
  optional bytes payload = 15;
  optional group Tail = 20 { optional sfixed64 t = 1; }
}
)";

// argv: the generated-code directory, our encodings ("name hex" lines), inputs to judge
// ("name hex" lines). Prints "decoded", "encoded" and "judged" lines; "-" stands for no bytes.
constexpr const char* kOracleScript = R"PY(import sys
sys.path.insert(0, sys.argv[1])
import ipc_pb2, oracle_pb2, groups_pb2

FIELDS = ['function_name', 'invocation_type', 'invocation_id', 'invoker_zrn',
          'client_context', 'function_error']

def h(b):
    return b.hex() if b else '-'

def read_cases(path):
    for line in open(path):
        name, wire = line.split()
        yield name, (b'' if wire == '-' else bytes.fromhex(wire))

def fields_of(data):
    p = oracle_pb2.WithPresence.FromString(data)
    vals = [h(getattr(p, f).encode()) for f in FIELDS]
    vals.append(h(p.payload))
    vals.append('1' if p.HasField('payload') else '0')
    return vals

# Our encodings, decoded and encoded again here.
for name, data in read_cases(sys.argv[2]):
    m = ipc_pb2.IpcMsg.FromString(data)
    print(' '.join(['decoded', name, h(m.SerializeToString())] + fields_of(data)))

# Encodings made here, with the fields a decoder must find in them.
cases = []
def add(name, data):
    cases.append((name, data))

add('empty', ipc_pb2.IpcMsg().SerializeToString())
add('absent_payload', ipc_pb2.IpcMsg(function_name='f', invocation_type='Event').SerializeToString())
add('present_empty_payload', oracle_pb2.WithPresence(invocation_id='i', payload=b'').SerializeToString())
add('present_empty_strings', oracle_pb2.WithPresence(function_name='', invoker_zrn='', payload=b'x').SerializeToString())
add('every_field', ipc_pb2.IpcMsg(
    function_name='zrn:zanth:lumo:::function:FGShadow', invocation_type='RequestResponse',
    invocation_id='0f8fad5b-d9cb-469f-a165-70867728950e', invoker_zrn='zrn:zanth:lumo:::function:me:1',
    client_context='eyJjdXN0b20iOnt9fQ==', function_error='Unhandled',
    payload=bytes(range(256))).SerializeToString())
add('utf8', ipc_pb2.IpcMsg(function_name='f\u00e9\u20ac\U0001F600', payload='\u00fc'.encode()).SerializeToString())
for n in (127, 128, 16383, 16384, 2097151, 2097152):
    add('len_%d' % n, ipc_pb2.IpcMsg(client_context='c' * n, payload=b'\xa5' * n).SerializeToString())
add('unknown_fields', oracle_pb2.Wide(
    function_name='a', function_error='Handled', f7=-1, f8=2**64 - 1, f9=7, f10=b'\x00' * 300,
    f11=-5, f12=oracle_pb2.Nested(a=-1, s='x' * 200), f13=[1, 2**63, 2**64 - 1], f14=1.5,
    payload=b'b', f16=2**64 - 1, f17=2.5, f2047='z', fmax=-2**31).SerializeToString())
add('only_unknown_fields', oracle_pb2.Wide(f7=1, fmax=1).SerializeToString())
g = groups_pb2.Grouped(function_name='g', payload=b'p')
g.outer.a = -7
for s in ('one', 'two'):
    inner = g.outer.inner.add()
    inner.s = s
    inner.deep.z = 0xFFFFFFFF
g.tail.t = -2**63
add('groups', g.SerializeToString())
# A field given twice: the last one counts.
add('repeated_fields',
    ipc_pb2.IpcMsg(function_name='first', payload=b'one').SerializeToString()
    + ipc_pb2.IpcMsg(function_name='second').SerializeToString()
    + oracle_pb2.WithPresence(payload=b'').SerializeToString())
for name, data in cases:
    print(' '.join(['encoded', name, h(data)] + fields_of(data)))

# Inputs this implementation accepts or refuses.
for name, data in read_cases(sys.argv[3]):
    try:
        ipc_pb2.IpcMsg.FromString(data)
        verdict = 'accepted'
    except Exception:
        verdict = 'refused'
    print('judged', name, verdict)
)PY";

// An empty value is written as "-", because both sides split their lines at whitespace and an
// empty word would vanish, shifting every field after it.
std::string Hex(std::string_view b) {
  if (b.empty()) return "-";
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reverses Hex and also reads what the script prints: "-" gives no bytes, "a5" gives the single
// byte 0xA5.
std::string Unhex(const std::string& t) {
  if (t == "-") return "";
  std::string out;
  // Takes whole pairs only; a single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < t.size(); i += 2) out += static_cast<char>(std::stoi(t.substr(i, 2), nullptr, 16));
  return out;
}

// Goes through a shell because callers use quoting and the builtin "command -v". The text is not
// escaped, so a path placed in it must not contain spaces or shell characters. The output is
// dropped and only exit status 0 counts as success.
bool Runs(const std::string& cmd) {
  return fg::testing::RunProgram({"/bin/sh", "-c", cmd}, {.out = fg::testing::ChildOptions::Sink::Null}).status == 0;
}

// A python3 that has the protobuf module: the system one first, since a python3 earlier on the
// PATH may be a separate installation without Debian's modules.
std::string FindPython() {
  // Importing the module is the real test: an interpreter that starts but lacks protobuf is passed
  // over.
  for (const char* p : {"/usr/bin/python3", "python3"})
    if (Runs(std::string(p) + " -c 'import google.protobuf'")) return p;
  // Empty means none was found, and the test then skips itself.
  return "";
}

using fg::testing::TempDir;
using fg::testing::WriteFile;

// The fields of one "decoded"/"encoded" line: 6 strings, the payload, its presence.
struct Fields {
  // In field number order, the same order as in StringsOf and in the script's FIELDS list.
  std::vector<std::string> strings;
  std::string payload;
  // Kept apart from the payload because an absent payload and an empty one are both printed as
  // "-".
  bool payloadPresent = false;
};

// Reads the eight words that the script's fields_of prints. The caller must first have taken the
// words before them: kind, name and the hex of the encoding.
Fields ParseFields(std::istringstream& in) {
  Fields f;
  std::string t;
  for (int i = 0; i < 6; ++i) {
    in >> t;
    f.strings.push_back(Unhex(t));
  }
  in >> t;
  f.payload = Unhex(t);
  in >> t;
  f.payloadPresent = t == "1";
  return f;
}

// The order must match FIELDS in the script, since the two lists are compared position by
// position.
std::vector<std::string> StringsOf(const IpcMsg& m) {
  return {m.FunctionName, m.InvocationType, m.InvocationId, m.InvokerZrn, m.ClientContext, m.FunctionError};
}

// An empty string gives a payload that is present but empty, while nullopt gives none at all.
IpcMsg Make(std::string fn, std::optional<std::string> payload) {
  IpcMsg m;
  m.FunctionName = std::move(fn);
  m.Payload = std::move(payload);
  return m;
}

// Runs in three stages: generate Python modules from the schemas, run the script once over files
// of named cases, then check its output line by line. The name in each line leads back to the
// message or input it belongs to.
TEST(IpcMsgOracle, AgreesWithTheReferenceImplementationBothWays) {
  const std::string python = FindPython();
  if (python.empty()) GTEST_SKIP() << "no python3 with the protobuf module";
  if (!Runs("command -v protoc")) GTEST_SKIP() << "protoc is not installed";

  TempDir dir("ipc-oracle");
  WriteFile(dir / "ipc.proto", std::string(kIpcProto));
  WriteFile(dir / "oracle.proto", std::string(kOracleProto));
  WriteFile(dir / "groups.proto", std::string(kGroupsProto));
  WriteFile(dir / "oracle.py", std::string(kOracleScript));
  const std::string d = dir.path();
  // protoc names each module after its file, so ipc.proto becomes ipc_pb2.py. The script imports
  // the modules by those names from this directory, so renaming a schema file means changing the
  // import too.
  ASSERT_TRUE(Runs("protoc -I" + d + " --python_out=" + d + " " + d + "/ipc.proto " + d + "/oracle.proto " + d +
                   "/groups.proto"));

  // Ours, to be decoded there.
  std::map<std::string, IpcMsg> ours;
  IpcMsg every;
  every.FunctionName = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
  every.InvocationType = "RequestResponse";
  every.InvocationId = "3b241101-e2bb-4255-8caf-4136c566a962";
  every.InvokerZrn = "zrn:zanth:lumo:::function:FGShadowSync";
  every.ClientContext = "eyJjdXN0b20iOnsic3ViamVjdCI6ImEvYiJ9fQ==";
  every.FunctionError = "Handled";
  std::string all;
  // Every byte value, zero included, shows that the payload is carried as raw bytes and not as
  // text.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  every.Payload = all;
  ours["every_field"] = every;
  ours["empty"] = IpcMsg{};
  ours["example"] = Make("f", "hi");
  // Our encoder leaves this payload out, so the script must report it as not present.
  ours["present_empty_payload"] = Make("f", "");
  // The name is valid UTF-8, as a proto3 string has to be for the reference parser to take it. The
  // payload is not, which a bytes field allows.
  ours["utf8_strings"] = Make("f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xFF\xFE");
  // Pairs on both sides of the points where a length varint grows: to two bytes at 128, three at
  // 16384 and four at 2097152.
  for (size_t n : {127u, 128u, 16383u, 16384u, 2097151u, 2097152u}) {
    IpcMsg m = Make(std::string(n, 'n'), std::string(n, '\x80'));
    // Puts a field between the two long ones. Its length stays under 200 but is never zero for
    // these sizes: 127 gives 127 and 16383 gives 183.
    m.FunctionError = std::string(n % 200, 'e');
    ours["len_" + std::to_string(n)] = m;
  }
  std::string oursText;
  // One "name hex" line per message. Names must contain no spaces, because the script expects
  // exactly two words.
  for (const auto& [name, m] : ours) oursText += name + " " + Hex(m.Marshal()) + "\n";
  WriteFile(dir / "ours.txt", std::string(oursText));

  // Inputs both implementations must refuse.
  const std::map<std::string, std::string> malformed = {
      {"cut_value", "0a05616263"},        {"cut_varint", "80"},
      {"long_varint", "ffffffffffffffffffff01"}, {"wire_type_6", "3e"},
      {"huge_length", "0affffffff0f"},    {"length_above_32_bits", "0a8180808010"},
      {"open_group", "a3010801"},
  };
  std::string judgeText;
  // The values are hex text already and none is empty, so they are written as they stand.
  for (const auto& [name, hex] : malformed) judgeText += name + " " + hex + "\n";
  WriteFile(dir / "judge.txt", std::string(judgeText));

  // The arguments follow the order the script reads them in: module directory, our encodings,
  // inputs to judge. Error output is kept apart so that a Python warning cannot land among the
  // result lines.
  const auto ran = fg::testing::RunProgram({python, d + "/oracle.py", d, d + "/ours.txt", d + "/judge.txt"},
                                           {.mergeErr = false}, std::chrono::seconds(300));
  // Stops here on failure, since the output of a script that broke off halfway would only add
  // misleading errors.
  ASSERT_EQ(ran.status, 0) << "the oracle script failed: " << ran.err;
  std::istringstream results(ran.out);
  std::string line;
  // Counted because the loop checks only the lines that arrive; with no output at all it would
  // pass without testing anything.
  size_t decoded = 0, encoded = 0, judged = 0;
  while (std::getline(results, line)) {
    // Each line gets its own stream, so words left unread cannot run into the next line.
    std::istringstream in(line);
    std::string kind, name;
    in >> kind >> name;
    if (kind == "decoded") {
      ++decoded;
      // at() throws for a name that was not sent, so an unknown case fails instead of being
      // compared with an empty message.
      const IpcMsg& m = ours.at(name);
      std::string again;
      in >> again;
      const Fields f = ParseFields(in);
      // Stricter than comparing fields: it also catches a different field order or a length varint
      // longer than needed.
      EXPECT_EQ(Unhex(again), m.Marshal()) << name << ": the same bytes come back out";
      EXPECT_EQ(f.strings, StringsOf(m)) << name;
      EXPECT_EQ(f.payload, m.GetPayload()) << name;
      // "example" carries "hi" and must be reported as present; "present_empty_payload" must not
      // be.
      EXPECT_EQ(f.payloadPresent, !m.GetPayload().empty()) << name << ": an empty payload is not sent";
    } else if (kind == "encoded") {
      ++encoded;
      std::string wire;
      in >> wire;
      const Fields f = ParseFields(in);
      IpcMsg m;
      const Status st = m.Unmarshal(Unhex(wire));
      // Leaves the test on a decoding error, as comparing a partly filled message would say
      // nothing useful.
      ASSERT_TRUE(st) << name << ": " << st.error().Message();
      // Only the six strings and the payload are compared. What the decoder makes of any other
      // field number in these inputs is not looked at here.
      EXPECT_EQ(StringsOf(m), f.strings) << name;
      EXPECT_EQ(m.GetPayload(), f.payload) << name;
      // In this direction presence comes from the wire. The script's "present_empty_payload" does
      // send the field with length 0, so the decoded payload must have a value even though it is
      // empty.
      EXPECT_EQ(m.Payload.has_value(), f.payloadPresent) << name;
    } else if (kind == "judged") {
      ++judged;
      std::string verdict;
      in >> verdict;
      // Confirms that the input really is malformed by the reference's judgement, before our own
      // decoder is held to the same answer.
      EXPECT_EQ(verdict, "refused") << name;
      IpcMsg m;
      // Only the refusal matters here, not its text, because the two implementations need not word
      // their errors alike.
      EXPECT_FALSE(m.Unmarshal(Unhex(malformed.at(name)))) << name;
    } else {
      // A line of an unknown kind fails the test, so a new kind printed by the script cannot go
      // unchecked.
      ADD_FAILURE() << "unexpected oracle line: " << line;
    }
  }
  // Every message we sent must have been reported back.
  EXPECT_EQ(decoded, ours.size());
  // A lower bound only, since this list of cases lives in the script, which now has sixteen. Cases
  // can be added there without a change here.
  EXPECT_GT(encoded, 10u);
  EXPECT_EQ(judged, malformed.size());
}

}  // namespace
}  // namespace fg::ipcwire
