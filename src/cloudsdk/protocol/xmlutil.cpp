/*
 * Reads XML replies into shapes in two steps: buildTree runs expat over the document and Builder
 * turns its callbacks into a tree of XMLNode, then decodeStruct and decodeValue walk the tree and
 * the shape descriptor together and fill the value. Document type and entity declarations are
 * refused, and XMLLimits bounds bytes, depth and element count. An element's own attributes are
 * kept on its parent node, so attribute lookup goes through parent. UnmarshalXML decodes each top
 * element, while UnmarshalXMLError looks at the first one alone to pick out code, message and
 * request id.
 */
#include "cloudsdk/protocol/xmlutil.h"

#include <expat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/protocol.h"
#include "cloudsdk/protocol/tags_internal.h"
#include "commons/base64.h"

namespace fg::cloudsdk::protocol {

// ---- the tree ----

void XMLNode::AddChild(std::unique_ptr<XMLNode> child) {
  // The parent link is a bare pointer, so this node must stay at its address while it has
  // children.
  child->parent = this;
  std::string local = child->Name.Local;
  Children[std::move(local)].push_back(std::move(child));
}

void XMLNode::findNamespaces() {
  namespaces.clear();
  for (const auto& a : Attr) {
    // Maps namespace name to prefix, the reverse of the declaration: a prefix p bound to urn:x is
    // stored as urn:x to p. Default namespace declarations have an empty Space and are left out.
    if (a.Name.Space == "xmlns") namespaces[a.Value] = a.Name.Local;
  }
}

std::pair<std::string, bool> XMLNode::findElem(std::string_view w) const {
  for (const XMLNode* n = this; n != nullptr; n = n->parent) {
    for (const auto& a : n->Attr) {
      std::string_view prefix = a.Name.Space;
      // expat reports the namespace name where the document had a prefix, so the prefix is looked
      // up again before comparing. With p bound to urn:x, the attribute p:type is held as urn:x
      // and type, and matches when w is p:type.
      if (auto it = n->namespaces.find(a.Name.Space); it != n->namespaces.end()) prefix = it->second;
      if (w.size() == prefix.size() + 1 + a.Name.Local.size() && w.substr(0, prefix.size()) == prefix &&
          w[prefix.size()] == ':' && w.substr(prefix.size() + 1) == a.Name.Local) {
        return {a.Value, true};
      }
    }
  }
  return {std::string(), false};
}

namespace {

// Namespace name and local name are joined by this byte in expat's names.
constexpr char kNSSep = '\x1f';
// Every document is read inside this element, so that a body of several top elements, of text
// only or of nothing reads as the token stream it is. It cannot be closed early without the
// document failing.
constexpr std::string_view kWrapper = "fg-document";

XMLName splitName(const char* name) {
  std::string_view s(name);
  if (auto sep = s.find(kNSSep); sep != std::string_view::npos) {
    return XMLName{std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
  }
  return XMLName{std::string(), std::string(s)};
}

// State shared by the expat callbacks of one parse. The stack holds one node more than names,
// because the root has no name; start pushes to both and end pops both.
struct Builder {
  XML_Parser parser = nullptr;
  const XMLLimits* limits = nullptr;
  // The nodes being built: [0] the document's root, then one per open element.
  std::vector<std::unique_ptr<XMLNode>> stack;
  std::vector<XMLName> names;  // the start element of each open level but the root
  bool wrapperOpen = false;
  std::string pending;         // character data since the last other token
  bool havePending = false;
  std::vector<XMLAttr> nsDecls;  // namespace declarations of the next start element
  std::string refusal;         // why a handler stopped the parser
  const XMLNode* firstTop = nullptr;  // the document's first top element
  std::size_t elements = 0;

  void stop(std::string why) {
    // The first reason is kept, since expat can still deliver some callbacks after it has been
    // told to stop.
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  // A token other than character data ends the current piece of text.
  void flushText() {
    if (havePending) {
      // The new piece replaces the old one instead of being appended: an element that holds x, a
      // child element and then y ends up with the text y.
      stack.back()->Text = std::move(pending);
      pending.clear();
      havePending = false;
    }
  }

  void start(const char* name, const char** atts) {
    if (!wrapperOpen) {
      wrapperOpen = true;
      return;
    }
    flushText();
    // With maxDepth 2, a child of a top element is accepted and a grandchild is refused.
    if (static_cast<int>(names.size()) >= limits->maxDepth) {
      stop(fmt::format("element nesting deeper than {} levels", limits->maxDepth));
      return;
    }
    if (++elements > limits->maxElements) {
      stop(fmt::format("more than {} elements", limits->maxElements));
      return;
    }
    // expat reports namespace declarations before the start tag that carries them, so they are
    // waiting here and go ahead of the ordinary attributes.
    std::vector<XMLAttr> attrs = std::move(nsDecls);
    nsDecls.clear();
    for (const char** a = atts; a && *a; a += 2) attrs.push_back(XMLAttr{splitName(a[0]), std::string(a[1])});
    XMLNode& n = *stack.back();
    // The attributes go to the parent's node, replacing those of the previous sibling.
    // findNamespaces has to follow, as the prefix table is built from Attr.
    n.Attr = std::move(attrs);
    n.findNamespaces();
    stack.push_back(std::make_unique<XMLNode>());
    names.push_back(splitName(name));
  }

  void end() {
    flushText();
    if (names.empty()) return;  // the wrapper
    std::unique_ptr<XMLNode> c = std::move(stack.back());
    stack.pop_back();
    XMLNode& n = *stack.back();
    c->Name = std::move(names.back());
    names.pop_back();
    c->findNamespaces();
    // The parent as it is now: its attributes are this element's own. Only attribute lookup
    // reads it, so an element without attributes needs none.
    if (!n.Attr.empty()) {
      // The next sibling will overwrite the parent's attributes, so this element keeps a copy. c
      // owns it, which keeps the bare parent pointer valid for as long as c holds the copy.
      auto snap = std::make_unique<XMLNode>();
      snap->Name = n.Name;
      snap->Attr = n.Attr;
      snap->namespaces = n.namespaces;
      snap->Text = n.Text;
      c->parentSnapshot = std::move(snap);
      c->parent = c->parentSnapshot.get();
    }
    // Children groups nodes by name and loses the order between different names, so the first top
    // element is remembered here. The pointer outlives the move below, which hands over ownership
    // and not the node.
    if (stack.size() == 1 && firstTop == nullptr) firstTop = c.get();
    std::string local = c->Name.Local;
    n.Children[std::move(local)].push_back(std::move(c));
  }
};

extern "C" {
static void onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  static_cast<Builder*>(ud)->start(name, atts);
}
static void onEnd(void* ud, const XML_Char*) { static_cast<Builder*>(ud)->end(); }
static void onText(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  // expat may deliver one run of text in several calls, so the parts are joined until another
  // token arrives.
  b->pending.append(s, static_cast<size_t>(len));
  b->havePending = true;
}
static void onOther(void* ud, const XML_Char*, const XML_Char*) { static_cast<Builder*>(ud)->flushText(); }
static void onComment(void* ud, const XML_Char*) { static_cast<Builder*>(ud)->flushText(); }
static void onCdata(void* ud) { static_cast<Builder*>(ud)->flushText(); }
static void onNamespace(void* ud, const XML_Char* prefix, const XML_Char* uri) {
  auto* b = static_cast<Builder*>(ud);
  if (prefix == nullptr) {
    b->nsDecls.push_back(XMLAttr{XMLName{"", "xmlns"}, uri ? uri : ""});
  } else {
    b->nsDecls.push_back(XMLAttr{XMLName{"xmlns", prefix}, uri ? uri : ""});
  }
}
static void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(ud)->stop("document type declarations are refused");
}
static void onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                         const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(ud)->stop("entity declarations are refused");
}
static int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;  // never fetched
}
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

}  // namespace

namespace {

// The tree, and the first top element in *first when first is given.
Result<std::unique_ptr<XMLNode>> buildTree(std::string_view document, const XMLLimits& limits,
                                           const XMLNode** first) {
  if (document.size() > limits.maxBytes) {
    return Failf("XML document of {} bytes exceeds the limit of {} bytes", document.size(), limits.maxBytes);
  }
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kNSSep));
  if (!parser) return Fail("XML parser could not be created");
  Builder b;
  b.parser = parser.get();
  b.limits = &limits;
  b.stack.push_back(std::make_unique<XMLNode>());
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetCommentHandler(parser.get(), onComment);
  XML_SetProcessingInstructionHandler(parser.get(), onOther);
  XML_SetCdataSectionHandler(parser.get(), onCdata, onCdata);
  XML_SetStartNamespaceDeclHandler(parser.get(), onNamespace);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
  XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // The XML declaration, when there is one, must come first: the wrapper opens after it.
  std::string_view head, body = document;
  std::string_view probe = body;
  if (probe.starts_with("\xEF\xBB\xBF")) probe.remove_prefix(3);
  if (probe.starts_with("<?xml")) {
    if (auto close = body.find("?>"); close != std::string_view::npos) {
      head = body.substr(0, close + 2);
      body.remove_prefix(close + 2);
    }
  }
  const std::string open = fmt::format("<{}>", kWrapper);
  const std::string close = fmt::format("</{}>", kWrapper);
  // A document type declaration cannot stand inside the wrapper: say why it is refused.
  std::string_view rest = body;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' || rest.front() == '\n')) {
    rest.remove_prefix(1);
  }
  if (rest.starts_with("<!DOCTYPE")) return Fail("XML syntax error: document type declarations are refused");

  auto feed = [&](std::string_view s, bool last) {
    return XML_Parse(parser.get(), s.data(), static_cast<int>(s.size()), last ? XML_TRUE : XML_FALSE) ==
           XML_STATUS_OK;
  };
  // A body of two top elements a and b becomes one wrapper element holding both. Feeding stops at
  // the first piece that fails, which leaves the parser's error and line as they were.
  bool ok = (head.empty() || feed(head, false)) && feed(open, false) && feed(body, false) && feed(close, true);
  if (!ok) {
    // After a stop expat reports just that parsing was aborted, so the handler's reason goes
    // first.
    if (!b.refusal.empty()) return Failf("XML syntax error: {}", b.refusal);
    // The wrapper tags hold no line break, so the line number is that of the document itself.
    const XML_Error code = XML_GetErrorCode(parser.get());
    return Failf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(parser.get()),
                 XML_ErrorString(code));
  }
  b.flushText();
  // Points into the returned tree and is valid just as long as that tree lives.
  if (first != nullptr) *first = b.firstTop;
  return std::move(b.stack.front());
}

}  // namespace

Result<std::unique_ptr<XMLNode>> XMLToStruct(std::string_view document, const XMLLimits& limits) {
  return buildTree(document, limits, nullptr);
}

// ---- decoding into shapes ----

namespace {

using Kind = Layer::Kind;

using tags_internal::Tag;
using tags_internal::TypeName;

Status decodeStruct(const XMLNode& node, const ShapeInfo& shape, void* value);
Status decodeValue(const XMLNode& node, Tag tag, const Layer* layer, void* slot);


Status parseInt(std::string_view text, int64_t* out) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars succeeds on a leading number, so the end pointer is checked too: 12x stops after 12
  // and is refused. Empty text and values beyond the int64_t range are refused as well, and out is
  // left alone.
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
      (digits.starts_with('-') && digits.size() == 1)) {
    const char* why = r.ec == std::errc::result_out_of_range ? "out of range for" : "not";
    return Failf("{} is {} an integer", errors::QuotePeerText(text, "value"), why);
  }
  *out = v;
  return Ok();
}

Status parseFloat(std::string_view text, double* out) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
    const char* why = r.ec == std::errc::result_out_of_range ? "out of range for" : "not";
    return Failf("{} is {} a number", errors::QuotePeerText(text, "value"), why);
  }
  *out = v;
  return Ok();
}

Status decodeScalar(const XMLNode& node, const FieldInfo& f, void* v) {
  const std::string& text = node.Text;
  switch (f.kind) {
    case ValueKind::String: *static_cast<std::string*>(v) = text; return Ok();
    case ValueKind::Blob: {
      auto bytes = commons::Base64Decode(text);
      if (!bytes) return Fail(bytes.error());
      *static_cast<std::string*>(v) = std::move(*bytes);
      return Ok();
    }
    case ValueKind::Bool:
      // The match is exact: yes, tRUE and empty text are refused.
      if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
        *static_cast<bool*>(v) = true;
      } else if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
        *static_cast<bool*>(v) = false;
      } else {
        return Failf("{} is not a boolean", errors::QuotePeerText(text, "value"));
      }
      return Ok();
    case ValueKind::Int64: return parseInt(text, static_cast<int64_t*>(v));
    case ValueKind::Double: return parseFloat(text, static_cast<double*>(v));
    case ValueKind::Time: {
      auto t = ParseTime(f.timestampFormat.empty() ? kISO8601TimeFormatName : f.timestampFormat, text);
      if (!t) return Fail(t.error());
      *static_cast<TimePoint*>(v) = *t;
      return Ok();
    }
    case ValueKind::JSONValue:
      return Failf("unsupported value: {} ({})", static_cast<const JSONValue*>(v)->json, TypeName(f.kind));
    case ValueKind::Structure:
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream: break;
  }
  return Failf("unsupported value: ({})", TypeName(f.kind));
}

// The first layer below any optional layers, or null for the element.
const Layer* skipOptional(const Layer* l) {
  while (l != nullptr && l->kind == Kind::Optional) l = l->inner;
  return l;
}

// The slot below the optional layers of l, made when absent (create).
void* through(const Layer*& l, void* slot) {
  while (l != nullptr && l->kind == Kind::Optional) {
    // l is the caller's own layer pointer: it advances along with slot and ends at the first layer
    // that is not optional.
    slot = l->has(slot) ? l->at(slot, 0) : l->emplace(slot);
    l = l->inner;
  }
  return slot;
}

// Whether the value behind the optional layers of l exists.
bool exists(const Layer* l, const void* slot) {
  return l == nullptr || l->kind != Kind::Optional || l->has(slot);
}

Status decodeList(const XMLNode& node, Tag tag, const Layer* layer, void* slot) {
  const Layer* list = skipOptional(layer);
  // empty is set so that decodeValue does not apply the field's kXMLOmit to the items.
  const Tag item{tag.field, true};
  if (tag.flattened()) {
    void* l = through(layer, slot);
    // A flattened list has no element around it: decodeStruct calls once per repeated element, and
    // each call adds one item. Two elements take the size from 0 to 1 to 2.
    const size_t n = list->size(l);
    list->resize(l, n + 1);
    return decodeValue(node, item, list->inner, list->at(l, n));
  }
  std::string_view name = tag.listName();
  auto it = node.Children.find(name);
  // A list element without items returns before through runs, so an optional list that was absent
  // stays absent.
  if (it == node.Children.end() || it->second.empty()) return Ok();
  const auto& children = it->second;
  // Must be asked before through, which makes the list and moves layer past the optional.
  const bool made = !exists(layer, slot);
  void* l = through(layer, slot);
  if (made) list->resize(l, children.size());
  // A later appearance of the same list fills the items it has by position; extra items have no
  // slot and are skipped.
  const size_t n = std::min(children.size(), list->size(l));
  for (size_t i = 0; i < n; ++i) {
    if (auto st = decodeValue(*children[i], item, list->inner, list->at(l, i)); !st) return st;
  }
  return Ok();
}

void decodeMap(const XMLNode& node, Tag tag, const Layer* layer, void* slot) {
  const Layer* map = skipOptional(layer);
  // Made before the entries are looked up, so an element without entries gives a present, empty
  // map.
  void* m = through(layer, slot);
  std::vector<const XMLNode*> entries;
  if (tag.flattened()) {
    entries.push_back(&node);
  } else if (auto it = node.Children.find("entry"); it != node.Children.end()) {
    for (const auto& e : it->second) entries.push_back(e.get());
  }
  const Tag value{tag.field, true};
  for (const XMLNode* e : entries) {
    auto keys = e->Children.find(tag.keyName());
    if (keys == e->Children.end()) continue;
    auto values = e->Children.find(tag.valueName());
    // Keys and values of one entry are paired by position: 2 keys and 1 value give 1 pair.
    const size_t nv = values == e->Children.end() ? 0 : values->second.size();
    // A key without a value element of its own has nothing to decode: skipped.
    for (size_t i = 0; i < keys->second.size() && i < nv; ++i) {
      void* v = map->insert(m, keys->second[i]->Text);
      (void)decodeValue(*values->second[i], value, map->inner, v);  // kept as far as it was filled
    }
  }
}

Status decodeValue(const XMLNode& node, Tag tag, const Layer* layer, void* slot) {
  const FieldInfo& f = *tag.field;
  if (!tag.empty && (f.flags & kXMLOmit)) return Ok();
  const Layer* below = skipOptional(layer);
  // The containers get the unadvanced layer, because decodeList must still see whether the list
  // was absent.
  if (below != nullptr && below->kind == Kind::List) return decodeList(node, tag, layer, slot);
  if (below != nullptr && below->kind == Kind::Map) {
    decodeMap(node, tag, layer, slot);
    return Ok();
  }
  // Makes an absent optional, so an empty element gives a present, empty text; for a number the
  // same element is an error.
  void* v = through(layer, slot);
  if (f.kind == ValueKind::Structure) return decodeStruct(node, *f.shape, v);
  return decodeScalar(node, f, v);
}

Status decodeStruct(const XMLNode& node, const ShapeInfo& shape, void* value) {
  // With a payload field the node as a whole belongs to it, and the other fields are left alone.
  if (const FieldInfo* p = shape.Payload()) return decodeValue(node, Tag{p, false}, p->layers, p->At(value));
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported() || (f.flags & kNoBody) || IsStream(f.kind)) continue;  // a stream is a raw body
    std::string_view name = tags_internal::ElementName(f);
    void* slot = f.At(value);
    auto it = node.Children.find(name);
    if (it == node.Children.end() || it->second.empty()) {
      // With no child element of that name, an attribute may supply the value; it is put into a
      // temporary node so that decodeValue can read it like element text.
      auto [attr, found] = node.findElem(name);
      if (!found) continue;
      XMLNode stand;
      stand.Text = std::move(attr);
      if (auto st = decodeValue(stand, Tag{&f, false}, f.layers, slot); !st) return st;
      continue;
    }
    // Repeats go to the same slot in document order: flattened lists grow, and a scalar keeps the
    // last one.
    for (const auto& child : it->second) {
      if (auto st = decodeValue(*child, Tag{&f, false}, f.layers, slot); !st) return st;
    }
  }
  return Ok();
}

}  // namespace

Status UnmarshalXML(const ShapeInfo& shape, void* value, std::string_view body, std::string_view wrapper,
                    const XMLLimits& limits) {
  auto root = XMLToStruct(body, limits);
  if (!root) return Fail(root.error());
  // An empty document has no children here, so value is left untouched and the result is Ok.
  for (const auto& [name, nodes] : (*root)->Children) {
    for (const auto& top : nodes) {
      const XMLNode* c = top.get();
      // The names of top elements are not checked. With wrapper GetResult, a GetResponse holding
      // GetResult is decoded from GetResult; without that child, from the top element itself.
      if (auto w = c->Children.find(wrapper); !wrapper.empty() && w != c->Children.end() && !w->second.empty()) {
        c = w->second.front().get();
      }
      if (auto st = decodeStruct(*c, shape, value); !st) return st;
    }
  }
  return Ok();
}

// ---- error documents ----

namespace {

std::string childText(const XMLNode& n, std::string_view name) {
  auto it = n.Children.find(name);
  if (it == n.Children.end() || it->second.empty()) return std::string();
  return it->second.back()->Text;
}

// The start element as the error text prints it: {namespace local} and the attributes.
std::string describeStart(const XMLNode& n) {
  std::string attrs;
  // The parent node holds this element's attributes; an element without attributes was given no
  // parent.
  if (n.parent != nullptr) {
    for (const auto& a : n.parent->Attr) {
      if (!attrs.empty()) attrs += ' ';
      attrs += fmt::format("{{{{{} {}}} {}}}", a.Name.Space, a.Name.Local, a.Value);
    }
  }
  // An element Oops with a=1 and no namespace prints as {{ Oops} [{{ a} 1}]}.
  return fmt::format("{{{{{} {}}} [{}]}}", n.Name.Space, n.Name.Local, attrs);
}

}  // namespace

Result<XMLErrorResponse> UnmarshalXMLError(std::string_view body, const XMLLimits& limits) {
  auto fail = [&](Error cause) {
    return Fail(errors::NewUnmarshalError(std::move(cause), "failed to unmarshal error message", std::string(body)));
  };
  const XMLNode* first = nullptr;
  auto root = buildTree(body, limits, &first);
  if (!root) return fail(root.error());
  XMLErrorResponse out;
  // No element at all, as in an empty or text-only body, is not a failure: the response is
  // returned with nothing set.
  if (first == nullptr) return out;
  if (first->Name.Local == "ErrorResponse") {
    auto err = first->Children.find("Error");
    if (err != first->Children.end() && !err->second.empty()) {
      out.Code = childText(*err->second.back(), "Code");
      out.Message = childText(*err->second.back(), "Message");
    }
    out.RequestID = childText(*first, "RequestId");
    return out;
  }
  if (first->Name.Local == "ServiceUnavailableException") {
    out.Code = "ServiceUnavailableException";
    out.Message = "service is unavailable";
    return out;
  }
  const std::string tag = errors::CutPeerText(describeStart(*first), "start tag");
  return fail(Error(fmt::format("unknown error response tag, {}", tag)));
}

}  // namespace fg::cloudsdk::protocol
