/*
 * Packs a structured error record into an ordinary Error and unpacks it again. The constructors
 * end in Make, which renders the text, picks the cause and tags the error with the encoded scalar
 * fields, while the wrapped or underlying errors travel in its group. As does the reverse: it
 * walks the cause chain to the error that owns a record and decodes it, and Code, MessageOf,
 * StatusCode and RequestID answer from that. The one piece of shared state is the atomic serial
 * counter in Encode.
 */
#include "cloudsdk/errors/errors.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "commons/quote.h"

namespace fg::cloudsdk::errors {

namespace {

// Several errors printed as one: their texts, one per line.
std::string ListText(const std::vector<Error>& errs) {
  std::string out;
  for (std::size_t i = 0; i < errs.size(); ++i) {
    if (i) out += '\n';
    out += errs[i].Message();
  }
  return out;
}

SdkError BaseRecord(std::string code, std::string message, std::vector<Error> errs) {
  SdkError rec;
  rec.code = std::move(code);
  rec.message = std::move(message);
  rec.errs = std::move(errs);
  return rec;
}

// The record's scalar fields travel in the error's kind payload, each as "<length>:<bytes>",
// behind a serial number that no other record shares: an error whose payload equals its cause's
// is a plain wrapper of that cause, not an SDK error of its own. The underlying errors travel in
// the error's group.
void Put(std::string& out, std::string_view field) {
  // With the length in front a field may hold colons or digits itself: "a:b" is written as "3:a:b"
  // and reads back whole.
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// Reads one field written by Put and moves in past it; when it returns false, in is unchanged. The
// length has to be digits right up to the colon and fit the bytes that follow: "5:abc" fails, as
// just 3 remain. The field is a view into the payload, not a copy.
bool Take(std::string_view& in, std::string_view& field) {
  auto colon = in.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(in.data(), in.data() + colon, n);
  if (ec != std::errc() || p != in.data() + colon || n > in.size() - colon - 1) return false;
  field = in.substr(colon + 1, n);
  in.remove_prefix(colon + 1 + n);
  return true;
}

std::string Encode(const SdkError& rec) {
  static std::atomic<unsigned long long> serial{0};
  std::string out;
  out.reserve(64 + rec.code.size() + rec.message.size() + rec.requestID.size() + rec.bytes.size());
  // Relaxed order is enough, as the number has to be unique and orders nothing else.
  Put(out, std::to_string(serial.fetch_add(1, std::memory_order_relaxed)));
  Put(out, std::to_string(static_cast<int>(rec.form)));
  Put(out, rec.batch ? "1" : "0");
  Put(out, rec.code);
  Put(out, rec.message);
  Put(out, std::to_string(rec.statusCode));
  Put(out, rec.requestID);
  Put(out, rec.bytes);
  return out;
}

// Takes the fields in the order Encode puts them, so a change to one needs the same change in the
// other. The group means different things by form: the whole list for Base, at most the one
// wrapped error otherwise.
std::optional<SdkError> Decode(std::string_view in, const std::vector<Error>& group) {
  std::string_view serial, form, batch, code, message, status, requestID, bytes;
  if (!Take(in, serial) || !Take(in, form) || !Take(in, batch) || !Take(in, code) || !Take(in, message) || !Take(in, status) ||
      !Take(in, requestID) || !Take(in, bytes))
    return std::nullopt;
  SdkError rec;
  int f = 0;
  std::from_chars(form.data(), form.data() + form.size(), f);
  rec.form = static_cast<SdkError::Form>(f);
  rec.batch = batch == "1";
  rec.code = std::string(code);
  rec.message = std::string(message);
  std::from_chars(status.data(), status.data() + status.size(), rec.statusCode);
  rec.requestID = std::string(requestID);
  rec.bytes = std::string(bytes);
  if (rec.form == SdkError::Form::Base) {
    rec.errs = group;
  } else if (!group.empty()) {
    rec.wrapped = group.front();
  }
  return rec;
}

// The error of the chain that carries its own record.
const Error* Own(const Error& err) {
  // Steps down while an error shows the same payload as its cause. An SDK error caused by another
  // SDK error stops the walk at once, since their serials differ. An error with no such payload
  // ends the search without asking its causes.
  for (const Error* e = &err; e; e = e->Cause()) {
    auto mine = e->Payload(kSdkError);
    if (!mine) return nullptr;
    const Error* c = e->Cause();
    if (!c || c->Payload(kSdkError) != mine) return e;
  }
  return nullptr;
}

// The dump in an error text stops after this many bytes: a hostile reply must not make a huge
// error text.
constexpr std::size_t kMaxDumpBytes = 1024;

}  // namespace

std::string SprintError(std::string_view code, std::string_view message, std::string_view extra,
                        const Error* origErr) {
  std::string msg = fmt::format("{}: {}", code, message);
  if (!extra.empty()) msg = fmt::format("{}\n\t{}", msg, extra);
  if (origErr) msg = fmt::format("{}\ncaused by: {}", msg, origErr->Message());
  return msg;
}

std::string SdkError::Code() const {
  if (form == Form::Base) return code;
  // Recursive through As: an Unmarshal record around a Request record unwinds until a Base record
  // answers. The qualifier is needed because the member hides the free function.
  return wrapped ? errors::Code(*wrapped) : std::string();
}

std::string SdkError::Message() const {
  if (form == Form::Base) return message;
  return wrapped ? MessageOf(*wrapped) : std::string();
}

std::optional<Error> SdkError::OrigErr() const {
  if (form != Form::Base) {
    if (!wrapped) return std::nullopt;
    auto w = As(*wrapped);
    if (!w) return wrapped->Cause() ? std::optional<Error>(*wrapped->Cause()) : std::nullopt;
    return w->OrigErr();
  }
  if (errs.empty()) return std::nullopt;
  if (errs.size() == 1) return errs.front();
  if (auto first = As(errs.front())) {
    // The first cause lends its code and message and leaves the list: causes A, B, C become a
    // batch named after A that holds B and C.
    return NewBatchError(first->Code(), first->Message(), std::vector<Error>(errs.begin() + 1, errs.end()));
  }
  return NewBatchError("BatchedErrors", "multiple errors occurred", errs);
}

std::vector<std::optional<Error>> SdkError::OrigErrs() const {
  if (form == Form::Base) return {errs.begin(), errs.end()};
  if (form == Form::Request && wrapped) {
    // A wrapped batch hands out its own list; any other wrapped error its one cause.
    auto w = As(*wrapped);
    if (w && w->form == Form::Base && w->batch) return w->OrigErrs();
    // The list has one entry even when there is no cause, so callers must test the entry and not
    // the size.
    return {OrigErr()};
  }
  if (wrapped) {
    if (auto w = As(*wrapped)) return w->OrigErrs();
  }
  return {OrigErr()};
}

std::string SdkError::Text() const {
  switch (form) {
    case Form::Base: {
      if (errs.empty()) return SprintError(code, message, "", nullptr);
      // SprintError takes its cause as an Error, so the joined texts are put in a temporary one
      // that lives until the text is built.
      const Error list(ListText(errs));
      return SprintError(code, message, "", &list);
    }
    case Form::Request: {
      auto orig = OrigErr();
      return SprintError(Code(), Message(), fmt::format("status code: {}, request id: {}", statusCode, requestID),
                         orig ? &*orig : nullptr);
    }
    case Form::Unmarshal: {
      auto orig = OrigErr();
      // Cut before dumping, so at most 64 lines are made; the record itself keeps the full bytes.
      // The dump ends in a line feed, which puts the size note on a line of its own.
      std::string dump = HexDump(std::string_view(bytes).substr(0, kMaxDumpBytes));
      if (bytes.size() > kMaxDumpBytes) dump += fmt::format("... ({} bytes in all)", bytes.size());
      return SprintError(Code(), Message(), dump, orig ? &*orig : nullptr);
    }
  }
  return {};
}

Error Make(const SdkError& record) {
  std::string text = record.Text();
  std::optional<Error> cause;
  std::vector<Error> group;
  if (record.form == SdkError::Form::Base) {
    if (!record.errs.empty()) cause = record.errs.front();
    group = record.errs;
  } else {
    // The cause is what lies beneath the wrapped error, whose own code and message are already in
    // the text. The wrapped error goes into the group instead, from where Decode restores it.
    cause = record.OrigErr();
    if (record.wrapped) group.push_back(*record.wrapped);
  }
  Error err = cause ? Error::WithCause(std::move(text), *cause) : Error(std::move(text));
  return err.Tagged(kSdkError, Encode(record)).WithGroup(std::move(group));
}

Error New(std::string code, std::string message, std::optional<Error> origErr) {
  std::vector<Error> errs;
  if (origErr) errs.push_back(std::move(*origErr));
  return Make(BaseRecord(std::move(code), std::move(message), std::move(errs)));
}

Error NewBatchError(std::string code, std::string message, std::vector<Error> errs) {
  SdkError rec = BaseRecord(std::move(code), std::move(message), std::move(errs));
  rec.batch = true;
  return Make(rec);
}

Error NewRequestFailure(const Error& err, int statusCode, std::string requestID) {
  SdkError rec;
  rec.form = SdkError::Form::Request;
  rec.wrapped = err;
  rec.statusCode = statusCode;
  // Cut before Make, because Make copies the id into both the text and the payload.
  rec.requestID = CutPeerText(requestID, "request id");
  return Make(rec);
}

Error NewPeerError(std::string_view code, std::string_view message) {
  return New(CutPeerText(code, "code"), CutPeerText(message, "message"));
}

Error NewUnmarshalError(std::optional<Error> cause, std::string message, std::string bytes) {
  SdkError rec;
  rec.form = SdkError::Form::Unmarshal;
  // The code, message and cause live in this inner SDK error, and the outer record adds the bytes;
  // Code() reaches "UnmarshalError" through it.
  rec.wrapped = New("UnmarshalError", std::move(message), std::move(cause));
  rec.bytes = std::move(bytes);
  return Make(rec);
}

std::optional<SdkError> As(const Error& err) {
  const Error* own = Own(err);
  if (!own) return std::nullopt;
  // Payload and group must come from the same error. The dereference holds because Own returns an
  // error only after finding its payload.
  return Decode(*own->Payload(kSdkError), own->Group());
}

bool IsSdkError(const Error& err) { return Own(err) != nullptr; }

std::string Code(const Error& err) {
  auto e = As(err);
  return e ? e->Code() : std::string();
}

std::string MessageOf(const Error& err) {
  auto e = As(err);
  return e ? e->Message() : err.Message();
}

int StatusCode(const Error& err) {
  auto e = As(err);
  // Just the outermost record counts: an SDK error made by New with a request failure as its cause
  // gives 0.
  return e && e->IsRequestFailure() ? e->statusCode : 0;
}

std::string RequestID(const Error& err) {
  auto e = As(err);
  return e && e->IsRequestFailure() ? e->requestID : std::string();
}

std::string CutPeerText(std::string_view text, std::string_view what) {
  return commons::CutText(text, kMaxPeerText, what);
}

std::string QuotePeerText(std::string_view text, std::string_view what) {
  return commons::QuoteCut(text, kMaxPeerText, what);
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t off = 0; off < bytes.size(); off += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - off);
    out += fmt::format("{:08x}  ", off);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < n) {
        // Unsigned first, as a byte of 0x80 or more could otherwise be negative and index before
        // the start of kHex.
        const auto b = static_cast<unsigned char>(bytes[off + i]);
        out += kHex[b >> 4];
        out += kHex[b & 15];
        out += ' ';
      } else {
        // Three blanks stand for each missing byte so that the bars line up: of 20 bytes, the
        // second line shows 4 and pads 12.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |";
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(bytes[off + i]);
      out += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    }
    out += "|\n";
  }
  return out;
}

}  // namespace fg::cloudsdk::errors
