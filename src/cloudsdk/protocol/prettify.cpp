/*
 * Renders a shape value as indented text by walking its field descriptors with two mutually
 * recursive functions. Prettify starts structure() at indent 0; structure() picks the fields to
 * show and hands each value to any(). That peels off one container layer per call until none is
 * left, then returns to structure() for a nested record or to scalar() for a plain value. They
 * append to one shared string, and indent carries the depth of the enclosing line.
 */
#include "cloudsdk/protocol/prettify.h"

#include <ctime>

#include <fmt/format.h>

#include "commons/json_writer.h"
#include "commons/quote.h"

namespace fg::cloudsdk::protocol {

namespace {

using Kind = Layer::Kind;

void pad(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// year-month-day hh:mm:ss[.fraction] +0000 UTC
std::string timeText(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring rather than truncating keeps the fraction non-negative before 1970: half a second
  // before the epoch gives secs -1 and frac 500000000, printed as 1969-12-31 23:59:59.5.
  auto secs = floor<seconds>(ns);
  auto frac = (ns - secs).count();
  time_t s = static_cast<time_t>(secs.count());
  struct tm tm {};
  gmtime_r(&s, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine digits keep the leading zeros: 5000000 ns becomes 005000000, then .005. As frac is not
    // 0, some digit stops the trimming.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out.append(".").append(f);
  }
  out += " +0000 UTC";
  return out;
}

void structure(std::string& out, const ShapeInfo& shape, const void* value, int indent);

void scalar(std::string& out, const FieldInfo& f, const void* v) {
  switch (f.kind) {
    case ValueKind::String: out += commons::Quote(*static_cast<const std::string*>(v)); return;
    case ValueKind::Blob: out += fmt::format("<binary> len {}", static_cast<const std::string*>(v)->size()); return;
    case ValueKind::Int64: out += fmt::format("{}", *static_cast<const int64_t*>(v)); return;
    case ValueKind::Double: out += commons::FormatJsonDouble(*static_cast<const double*>(v)).value_or("NaN"); return;
    case ValueKind::Bool: out += *static_cast<const bool*>(v) ? "true" : "false"; return;
    case ValueKind::Time: out += timeText(*static_cast<const TimePoint*>(v)); return;
    case ValueKind::JSONValue: out += static_cast<const JSONValue*>(v)->json; return;
    case ValueKind::Structure: return;
    case ValueKind::ReadableStream:
    case ValueKind::SeekableStream:
      // The stream's address: its bytes are not the text's to read.
      out += fmt::format("buffer({})", static_cast<const void*>(StreamReader(f.kind, v).get()));
      return;
  }
}

// v must point at the storage that layer describes; with a null layer, f.kind alone decides the
// type it is cast to.
void any(std::string& out, const FieldInfo& f, const Layer* layer, const void* v, int indent) {
  if (layer == nullptr) {
    if (f.kind == ValueKind::Structure) structure(out, *f.shape, v, indent);
    else scalar(out, f, v);
    return;
  }
  switch (layer->kind) {
    case Kind::Optional:
      // structure() drops fields whose outermost Optional is unset, so this text appears for
      // deeper ones, such as an unset list element.
      if (!layer->has(v)) {
        out += "<invalid value>";
        return;
      }
      any(out, f, layer->inner, layer->at(const_cast<void*>(v), 0), indent);
      return;
    case Kind::List: {
      const size_t n = layer->size(v);
      const bool lines = n > 3;
      out += '[';
      if (lines) out += '\n';
      for (size_t i = 0; i < n; ++i) {
        if (lines) pad(out, indent + 2);
        any(out, f, layer->inner, layer->at(const_cast<void*>(v), i), indent + 2);
        if (i + 1 < n) out += lines ? ",\n" : ",";
      }
      if (lines) {
        out += '\n';
        pad(out, indent);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      struct Ctx {
        std::string* out;
        const FieldInfo* f;
        const Layer* inner;
        int indent;
        bool first = true;
      } ctx{&out, &f, layer->inner, indent};
      out += "{\n";
      // The callback is a plain function with a void pointer, so the lambda cannot capture; what
      // it needs, including the separator state, travels in Ctx.
      layer->each(v, &ctx, [](void* c, const std::string& key, const void* value) {
        auto* x = static_cast<Ctx*>(c);
        if (!x->first) *x->out += ",\n";
        x->first = false;
        pad(*x->out, x->indent + 2);
        x->out->append(key).append(": ");
        any(*x->out, *x->f, x->inner, value, x->indent + 2);
      });
      out += '\n';
      pad(out, indent);
      out += '}';
      return;
    }
  }
}

void structure(std::string& out, const ShapeInfo& shape, const void* value, int indent) {
  out += "{\n";
  bool first = true;
  for (const FieldInfo& f : shape.fields) {
    if (!f.Exported()) continue;
    const void* v = f.At(value);
    if (f.layers != nullptr && f.layers->kind == Kind::Optional && !f.layers->has(v)) continue;
    if (IsStream(f.kind) && !StreamReader(f.kind, v)) continue;
    if (!first) out += ",\n";
    first = false;
    pad(out, indent + 2);
    out.append(f.name).append(": ");
    // any() is not called for a sensitive field, so nothing below it reaches the text, nested
    // records included. The presence tests run first, so an unset Optional is omitted, not masked.
    if (f.Sensitive()) out += "<sensitive>";
    else any(out, f, f.layers, v, indent + 2);
  }
  out += '\n';
  pad(out, indent);
  out += '}';
}

}  // namespace

std::string Prettify(const ShapeInfo& shape, const void* value) {
  std::string out;
  structure(out, shape, value, 0);
  return out;
}

}  // namespace fg::cloudsdk::protocol
