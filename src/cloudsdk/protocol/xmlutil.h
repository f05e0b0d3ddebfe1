#pragma once
// XML replies of the query protocol: the token stream of a reply (expat, namespaces resolved)
// turned into a tree of nodes, and the walk that fills an output shape from that tree by the
// shape's descriptor: fields from the child elements of their wire names (or, failing those, an
// attribute), wrapped ("member") and flattened lists, maps of "entry" elements, scalars by kind.
// Also the reader of the small error documents.
//
// The reader trusts nothing in a reply: a document type declaration (and with it every entity
// declaration, internal or external) is refused, and so are nesting deeper than the depth cap and
// documents larger than the size cap or with more elements than the element cap (which bound the
// tree's memory), and list items or map values that have no slot are
// skipped, never written past the end.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/protocol/shape.h"
#include "commons/error.h"

namespace fg::cloudsdk::protocol {

struct XMLName {
  std::string Space;  // the namespace name ("xmlns" for a namespace declaration)
  std::string Local;
};

struct XMLAttr {
  XMLName Name;
  std::string Value;
};

// One element of the tree.
struct XMLNode {
  XMLName Name;
  // Child elements by local name, each name's in document order.
  std::map<std::string, std::vector<std::unique_ptr<XMLNode>>, std::less<>> Children;
  // The last run of character data read directly inside the element.
  std::string Text;
  // As the tree builder fills it: the attributes of the element's last child element; the
  // element's own attributes are on the snapshot its parent link points to.
  std::vector<XMLAttr> Attr;
  // Namespace name to prefix, from the entries of Attr in the "xmlns" namespace.
  std::map<std::string, std::string, std::less<>> namespaces;
  // Outward link for attribute lookup (see findElem); not owning.
  const XMLNode* parent = nullptr;
  // The parent as it was when this node was read (its attributes, namespaces and text), owned
  // here and what parent points to for trees built from a document.
  std::unique_ptr<XMLNode> parentSnapshot;

  // Appends child under its local name and makes this node its parent.
  void AddChild(std::unique_ptr<XMLNode> child);
  // Rebuilds namespaces from Attr.
  void findNamespaces();
  // The value of the first attribute named w ("prefix:local", or ":local" for one without
  // namespace) on this node or, outward, on those its parent links reach.
  std::pair<std::string, bool> findElem(std::string_view w) const;
};

// What a reader accepts.
struct XMLLimits {
  std::size_t maxBytes = 1 << 20;  // the whole document
  int maxDepth = 64;               // elements open at once
  std::size_t maxElements = 20000; // elements in the document: each becomes a node of the tree
};

// The tree of a document: a root node whose children are the document's top elements. A
// document that is not well formed, or that the limits refuse, fails with the reader's text
// and position.
Result<std::unique_ptr<XMLNode>> XMLToStruct(std::string_view document, const XMLLimits& limits = {});

// Fills the shape value from a reply: every top element of the document (or its child named
// wrapper, when it has one) is decoded into the value. Conversion failures (`"4x" is not an
// integer`, base64, time, "unsupported value: ...") are returned; fields read before keep their values.
Status UnmarshalXML(const ShapeInfo& shape, void* value, std::string_view body, std::string_view wrapper,
                    const XMLLimits& limits = {});

// The error document of a query reply: "ErrorResponse" holding "Error" with "Code" and
// "Message", and "RequestId".
struct XMLErrorResponse {
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// Reads an error document. A body without elements is no failure and gives an empty record; a
// root "ServiceUnavailableException" gives that code with "service is unavailable"; any other
// root fails with "unknown error response tag, ..."; a body that is not well formed fails. Every
// failure is the SDK error "UnmarshalError" "failed to unmarshal error message" with the cause
// and the body's bytes.
Result<XMLErrorResponse> UnmarshalXMLError(std::string_view body, const XMLLimits& limits = {});

}  // namespace fg::cloudsdk::protocol
