// The request record, its parsers, the reply record and the topic scanner.
#include <chrono>
#include <map>
#include <utility>

#include "commons/json.h"
#include "commons/thing_name.h"
#include "logging/logging.h"
#include "components/shadowservice/epoch.h"
#include "components/shadowservice/errors.h"
#include "components/shadowservice/operations.h"

namespace fg::components::shadowservice {

namespace {

logging::Logger& Logger() { return logging::GetLogger(logging::GetLoggerNameFromFunctionZrnEnvVar("")); }

constexpr size_t kMaxClientTokenSize = 64;

using Members = std::map<std::string, commons::JsonValue, std::less<>>;

// The members of a request object by their exact names (the last of repeated names); JSON null
// counts as an object without members.
Result<Members> decodeObject(std::string_view bytes) {
  auto decoded = commons::json::Parse(bytes);
  if (!decoded || !(decoded->IsObject() || decoded->IsNull())) return Fail(BadRequestError("Invalid JSON"));
  auto members = decoded->Members();
  if (!members) return Fail(BadRequestError("Invalid JSON"));
  Members out;
  for (auto& [name, value] : *members) out.insert_or_assign(name, value);
  return out;
}

// The request's "clientToken": empty when absent, refused when it is no text of 1 to 64 bytes.
Result<std::string> clientTokenOf(const Members& m) {
  auto token = m.find("clientToken");
  if (token == m.end()) return std::string();
  std::string text;
  // A value that is not a string leaves text empty, so it meets the same refusal as "". The limit
  // counts bytes, not characters: 64 pass, 65 do not.
  if (token->second.IsString()) text = token->second.As<std::string>().value_or(std::string());
  if (text.empty() || text.size() > kMaxClientTokenSize) return Fail(BadRequestError("Invalid client token"));
  return text;
}

Status parseRequestMetadata(const Members& m, ShadowRequest& req) {
  auto token = clientTokenOf(m);
  if (!token) return Fail(token.error());
  req.clientToken = std::move(*token);
  if (auto version = m.find("version"); version != m.end()) {
    if (!version->second.IsNumber()) return Fail(BadRequestError("Invalid version"));
    auto n = version->second.As<double>();
    // Below 0 with a fraction ("-0.5") is negative too, though it truncates to 0.
    if (!n || !(*n >= 0)) return Fail(BadRequestError("Invalid version"));
    auto v = VersionFromNumber(*n);
    if (!v) return Fail(v.error());
    // Kept apart from the value, because 0 can be sent: a "version" of 0 is compared with the
    // document's, a missing one is not. A 3.7 is stored as 3.
    req.hasVersion = true;
    req.version = *v;
  }
  return Ok();
}

// Gives nullptr when the side is absent, but a null leaf when the request says "desired": null, so
// callers can tell the two apart. The node is the state's own, not a copy: stamping it stamps the
// state.
NodePtr sideOf(const NodePtr& state, std::string_view name) {
  if (!state || !state->IsObject()) return nullptr;
  auto found = state->childrenNodesMap->find(name);
  return found == state->childrenNodesMap->end() ? nullptr : found->second;
}

}  // namespace

// Takes the parsers' own two steps, so it finds the token they would have taken, but turns every
// failure into the empty text. Version and state are not looked at.
std::string RequestClientToken(std::string_view bytes) {
  if (bytes.size() > kMaxRequestSize) return std::string();
  auto m = decodeObject(bytes);
  if (!m) return std::string();
  return clientTokenOf(*m).value_or(std::string());
}

Status ParseShadowRequest(std::string_view bytes, ShadowRequest& req) {
  auto m = decodeObject(bytes);
  if (!m) return Fail(m.error());
  return parseRequestMetadata(*m, req);
}

Status ParseShadowRequestWithState(std::string_view bytes, ShadowRequest& req) {
  auto m = decodeObject(bytes);
  if (!m) return Fail(m.error());
  if (auto st = parseRequestMetadata(*m, req); !st) return st;

  req.state = NewNode();
  auto state = m->find("state");
  if (state == m->end()) return Fail(BadRequestError("Invalid JSON"));
  // A number beyond a double ("1e999") is refused like malformed JSON.
  if (auto st = buildNodeValue(*req.state, state->second); !st) return Fail(BadRequestError("Invalid JSON"));
  // From -1, so that the sides sit at depth 0 as in a stored document.
  if (auto st = validateDepth(req.state, -1); !st) return st;

  // A null state has no sides to check. The flag makes UpdateDocWithRequest replace the whole
  // state, and the leaf is stamped because the accepted reply takes its metadata from this tree.
  if (req.state->IsNull()) {
    req.toClearStateNode = true;
    setSameTimestamp(req.state, Now());
    return Ok();
  }
  if (!req.state->IsObject()) return Fail(BadRequestError("Invalid JSON"));
  // Counts the sides found, so that the comparison after the loop catches foreign members:
  // {"reported":{},"x":1} has one side but two members and is refused, while {} has none of either
  // and passes.
  size_t sides = 0;
  for (std::string_view name : {"reported", "desired"}) {
    NodePtr side = sideOf(req.state, name);
    if (!side) continue;
    if (!side->IsObject() && !side->IsNull()) return Fail(BadRequestError("Invalid JSON"));
    setSameTimestamp(side, Now());
    ++sides;
  }
  if (sides != req.state->childrenNodesMap->size()) return Fail(BadRequestError("Invalid JSON"));
  return Ok();
}

// Leaves metadata unset, so no "version" is written until the caller adds it, as execUpdate does
// for delta and accepted but not for documents.
Response ShadowRequest::Response() const {
  shadowservice::Response r;
  r.rn = NewObjectNode();
  r.clientToken = clientToken;
  return r;
}

Result<ShadowJSONDoc> ShadowRequest::BuildShadowDoc() const {
  ShadowJSONDoc doc;
  // Both sides point into the request's own tree, so the merge works from the leaves that the
  // parser stamped.
  doc.root->stateN->reportedN.node = sideOf(state, "reported");
  doc.root->stateN->desiredN.node = sideOf(state, "desired");
  return doc;
}

Result<std::string> ShadowRequest::Marshal() const {
  NodePtr out = NewObjectNode();
  auto& t = *out->childrenNodesMap;
  t["state"] = state ? state : NewNode();
  if (version != 0) t["version"] = NewLeaf(version);
  return shadowservice::Marshal(out);
}

Result<std::string> Response::Marshal() const {
  NodePtr out = NewObjectNode();
  auto& t = *out->childrenNodesMap;
  if (rn) {
    if (!rn->IsObject()) return Fail(InternalServerError());
    t = *rn->childrenNodesMap;  // the members' trees are shared, not copied
  }
  // t is a copy of the body's member map, so adding these two leaves the body as it was; a body
  // member of the same name is replaced. No body, version 7 and token "abc" give
  // {"clientToken":"abc","version":7}.
  if (metadata && metadata->occVersion != 0) t["version"] = NewLeaf(metadata->occVersion);
  if (!clientToken.empty()) t["clientToken"] = NewLeaf(clientToken);
  return shadowservice::Marshal(out);
}

std::string Response::String() const { return Marshal().value_or(std::string()); }

bool Response::IsDocEmpty() const { return isEmpty(rn); }

Status UpdateDocWithRequest(rootNode& root, const ShadowRequest& req, std::string_view requestId) {
  // Clearing swaps in a new state without a merge, so it returns before the timer and writes no
  // timing line.
  if (req.toClearStateNode) {
    root.stateN = NewEmptyState();
    return Ok();
  }
  const auto start = std::chrono::steady_clock::now();
  auto change = req.BuildShadowDoc();
  if (!change) return Fail(change.error());
  // update takes the state by reference, so a root without one needs an empty state first.
  if (!root.stateN) root.stateN = NewEmptyState();
  update(*root.stateN, *change->root->stateN);
  Logger().Debug("[{}]:[{}]:[{}]:[{}]", requestId, "InMemUpdate", "Duration",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return Ok();
}

Result<ParsedTopic> ParseTopic(std::string_view topic) {
  // "^\$zanth/things/([a-zA-Z0-9:_-]+)/shadow/([a-z_]+)$" in one pass: the name ends at the
  // first '/', which it cannot hold.
  constexpr std::string_view kHead = "$zanth/things/";
  constexpr std::string_view kMiddle = "/shadow/";
  auto opChar = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  auto unparsable = [&] { return Failf("Unparsable topic: {}", ShownName(topic)); };

  if (!topic.starts_with(kHead)) return unparsable();
  std::string_view rest = topic.substr(kHead.size());
  size_t n = 0;
  while (n < rest.size() && commons::IsThingNameChar(rest[n])) ++n;
  // The cloud keeps no shadow of a longer name, and neither does the store.
  if (n == 0 || n > commons::kMaxThingNameBytes) return unparsable();
  std::string_view name = rest.substr(0, n);
  rest.remove_prefix(n);
  // The name scan also stops at a character no name may hold, and this check refuses that, since
  // only "/shadow/" may follow. "$zanth/things/a:1/shadow/update" gives the name "a:1" and leaves
  // "update" in rest.
  if (!rest.starts_with(kMiddle)) return unparsable();
  rest.remove_prefix(kMiddle.size());
  if (rest.empty()) return unparsable();
  // The operation runs to the end of the topic and cannot hold '/', so a reply topic ending in
  // "/shadow/update/accepted" is not taken for a request.
  for (char c : rest) {
    if (!opChar(c)) return unparsable();
  }
  return ParsedTopic{std::string(name), std::string(rest)};
}

}  // namespace fg::components::shadowservice
