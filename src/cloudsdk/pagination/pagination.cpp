/*
 * Walks the pages of a list operation by carrying tokens from each output into the next input.
 * NextPageTokens reads them from a sent request and writeTokens puts them into the next one;
 * Pagination::Next joins the two around a request builder and keeps the tokens of two pages to
 * notice a repeat. The older forms do the same from a bare request, copying its input for each
 * further page. An empty token list means throughout that no page follows.
 */
#include "cloudsdk/pagination/pagination.h"

#include <fmt/format.h>

#include <atomic>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/shape.h"

namespace fg::cloudsdk::pagination {

namespace {

// Null when the record is absent, so callers test one pointer before they read any field.
const protocol::ShapeInfo* shapeOf(const request::ShapeRef& ref) {
  return ref ? static_cast<const protocol::ShapeInfo*>(ref.type) : nullptr;
}

// The descriptor of a record's type, also when the record itself is absent.
const protocol::ShapeInfo* typeOf(const request::ShapeRef& ref) {
  return static_cast<const protocol::ShapeInfo*>(ref.type);
}

// Process-wide: each notice of the older page forms is written once, by the first call that has
// a logger to write it to.
std::atomic<int> loggedHasNextPage{0};
std::atomic<int> loggedNextPage{0};
std::atomic<int> loggedEachPage{0};

// The logger is tested before the flag is touched, so a call without one does not use up the
// notice. The compare-exchange lets just one of several threads write it.
void logDeprecated(const request::Request& r, std::atomic<int>& logged, std::string_view notice) {
  if (!r.Config.Logger) return;
  int expected = 0;
  if (logged.compare_exchange_strong(expected, 1)) config::LogLine(*r.Config.Logger, std::string(notice));
}

// Writes the tokens into the input at the operation's input token paths, in order.
Status writeTokens(const request::Request& r, const std::vector<Token>& tokens) {
  const protocol::ShapeInfo* in = shapeOf(r.Params);
  // Callers make sure that Operation and Paginator are set.
  const auto& paths = r.Operation->Paginator->InputTokens;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (in == nullptr) return Fail(Error::Format("set the next page's token {}: the request has no input", paths[i]));
    // Paths beyond the given tokens get an absent one: with two paths and one token, the second
    // path is written as absent, so no older value stays there.
    const Token t = i < tokens.size() ? tokens[i] : Token();
    if (auto st = reflection::SetValueAtPath(*in, r.Params.ptr, paths[i], t); !st)
      return Fail(Error::Wrap(fmt::format("set the next page's token {}", paths[i]), st.error()));
  }
  return Ok();
}

}  // namespace

std::vector<Token> NextPageTokens(const request::Request& r) {
  if (!r.Operation || !r.Operation->Paginator) return {};
  const request::Paginator& p = *r.Operation->Paginator;
  const protocol::ShapeInfo* shape = shapeOf(r.Data);
  if (shape == nullptr) return {};
  // A flag that is missing or false ends the walk even if the page holds tokens. A value that is
  // not a bool does not, and the tokens then decide.
  if (!p.TruncationToken.empty()) {
    auto values = reflection::ValuesAtPath(*shape, r.Data.ptr, p.TruncationToken);
    if (!values || values->empty()) return {};
    const auto flag = reflection::ScalarAt(values->front());
    if (flag && std::holds_alternative<bool>(*flag) && !std::get<bool>(*flag)) return {};
  }
  std::vector<Token> tokens;
  bool found = false;
  for (const std::string& path : p.OutputTokens) {
    Token t;
    auto values = reflection::ValuesAtPath(*shape, r.Data.ptr, path);
    if (values && !values->empty()) t = reflection::ScalarAt(values->front());
    // An empty text counts as no token; otherwise a service that ends its list with "" would be
    // asked for a page again.
    if (t && std::holds_alternative<std::string>(*t) && std::get<std::string>(*t).empty()) t.reset();
    found = found || t.has_value();
    // Absent tokens keep their place, because writeTokens pairs tokens and input paths by index:
    // an absent first and "b" second must still put "b" at the second path.
    tokens.push_back(std::move(t));
  }
  if (!found) return {};
  return tokens;
}

bool Pagination::HasNextPage() const {
  if (!started_) return true;
  if (nextTokens_.empty()) return false;
  // prevTokens_ holds what the last page was asked with: a page asked with "A" that answers "A"
  // ends the walk. After the first page it is empty and so differs from any token found.
  if (EndPageOnSameToken) return nextTokens_ != prevTokens_;
  return true;
}

bool Pagination::Next() {
  if (err_ || !HasNextPage()) return false;
  // Tested after HasNextPage, so a list of exactly MaxPages pages ends without error. With
  // MaxPages 2, a third call fails only if page 2 still named a successor.
  if (pages_ >= MaxPages) {
    err_ = errors::New(std::string(kPageLimitCode),
                       fmt::format("stopped after {} pages: the service still names a next page", pages_));
    return false;
  }
  if (!NewRequest) {
    err_ = Error("pagination without a request builder");
    return false;
  }
  auto made = NewRequest();
  if (!made) {
    err_ = made.error();
    return false;
  }
  request::Request& r = *made->Request;
  // The first page goes out with the tokens of the caller's own input, so a walk can resume in the
  // middle of a list.
  if (started_ && r.Operation && r.Operation->Paginator) {
    if (auto st = writeTokens(r, nextTokens_); !st) {
      err_ = st.error();
      return false;
    }
  }
  started_ = true;
  ++pages_;
  if (auto st = r.Send(); !st) {
    err_ = st.error();
    return false;
  }
  // Moved before nextTokens_ is overwritten, and only after a successful send. A failed send
  // leaves the last good page in current_.
  prevTokens_ = std::move(nextTokens_);
  nextTokens_ = NextPageTokens(r);
  // Lets go of the page before, so a pointer taken from Page() should not be used past the next
  // successful Next.
  current_ = std::move(*made);
  return true;
}

request::ShapeRef Pagination::Page() const {
  return current_.Request ? current_.Request->Data : request::ShapeRef{};
}

Status EachPage(Pagination& p, const std::function<bool(const void* page, bool lastPage)>& fn) {
  while (p.Next()) {
    // Next has already read the new page's tokens, so whether it is the last is known without
    // another request. If fn stops here, Err() is still empty and the walk returns Ok.
    if (!fn(p.Page().ptr, !p.HasNextPage())) break;
  }
  if (p.Err()) return Fail(*p.Err());
  return Ok();
}

// The older page forms on a request.

bool HasNextPage(const request::Request& r) {
  logDeprecated(r, loggedHasNextPage,
                "Request.HasNextPage deprecated. Use Pagination type for configurable pagination of API operations");
  return !NextPageTokens(r).empty();
}

std::optional<PageRequest> NextPage(const request::Request& r) {
  logDeprecated(r, loggedNextPage,
                "Request.NextPage deprecated. Use Pagination type for configurable pagination of API operations");
  const std::vector<Token> tokens = NextPageTokens(r);
  if (tokens.empty()) return std::nullopt;  // also: no paginator, no output type
  PageRequest next;
  request::ShapeRef params;
  // Goes by the type, so a request whose input record is absent still gets one to write the tokens
  // into.
  if (const protocol::ShapeInfo* in = typeOf(r.Params)) {
    next.Input = reflection::CopyOf(*in, r.Params.ptr);
    params = request::ShapeRef{next.Input.get(), in};
  }
  // The type is known here: tokens were found, which needs an output record with a descriptor.
  next.Output = reflection::CopyOf(*typeOf(r.Data), nullptr);
  next.Request = request::New(r.Config, r.ClientInfo, r.Handlers, r.Retryer, r.Operation, params,
                              request::ShapeRef{next.Output.get(), r.Data.type});
  // A stop asked of the walk reaches its later pages too.
  if (r.Context().stop_possible()) next.Request->SetContext(r.Context());
  // An error the new request already carries is kept in preference to this one.
  if (auto st = writeTokens(*next.Request, tokens); !st && !next.Request->Error) next.Request->Error = st.error();
  return next;
}

Status EachPage(request::Request& r, const std::function<bool(const void* page, bool lastPage)>& fn, int maxPages) {
  logDeprecated(r, loggedEachPage,
                "Request.EachPage deprecated. Use Pagination type for configurable pagination of API operations");
  std::optional<PageRequest> owned;  // every page after the first
  request::Request* page = &r;
  std::vector<Token> asked;  // the tokens the current page was asked with; none for the first
  for (int n = 1;; ++n) {
    if (auto st = page->Send(); !st) return st;
    const bool more = HasNextPage(*page);
    std::vector<Token> tokens = more ? NextPageTokens(*page) : std::vector<Token>();
    const bool repeated = more && n > 1 && tokens == asked;
    // A repeated page is still handed to fn, marked as the last.
    if (!fn(page->Data.ptr, !more || repeated)) return page->Error ? Status(Fail(*page->Error)) : Ok();
    if (!more || repeated) return Ok();
    // With maxPages 2, fn has already received page 2 with lastPage false when this error comes
    // back.
    if (n >= maxPages)
      return Fail(errors::New(std::string(kPageLimitCode),
                              fmt::format("stopped after {} pages: the service still names a next page", n)));
    asked = std::move(tokens);
    // Built in full before owned is replaced, because from the second page on page points into
    // owned and NextPage copies from it.
    std::optional<PageRequest> next = NextPage(*page);
    if (!next) return Ok();
    owned = std::move(next);  // the page just walked is done with
    page = owned->Request.get();
  }
}

}  // namespace fg::cloudsdk::pagination
