#pragma once
// Pagination: an operation whose output carries a token that the next request passes back in
// its input is walked page after page by a Pagination. The operation's Paginator names the
// token fields (paths of cloudsdk/reflection); each page's request comes from NewRequest, which
// must build the same operation every time from a copy of the caller's input, so the tokens
// written into it never reach the caller's record.
//
// The walk ends when a page carries no token (every output token absent or an empty text), when
// the output's truncation flag is false, when a page repeats the tokens of the page before it
// (EndPageOnSameToken), on the first failure, or after MaxPages pages: a service that keeps
// handing out new tokens past that ends the walk with the error kPageLimitCode.
//
// A Pagination belongs to one thread.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "cloudsdk/client/outcome.h"
#include "cloudsdk/reflection/reflection.h"
#include "cloudsdk/request/request.h"
#include "commons/error.h"

namespace fg::cloudsdk::pagination {

// One token of a page: absent, or the value found at an output token's path.
using Token = std::optional<reflection::Scalar>;

inline constexpr int kDefaultMaxPages = 10000;
inline constexpr std::string_view kPageLimitCode = "PageLimitExceeded";

// A page's request with the records it reads (Params) and fills (Data), kept alive with it.
struct PageRequest {
  std::unique_ptr<request::Request> Request;
  std::shared_ptr<void> Input;
  std::shared_ptr<void> Output;
};

// The tokens of the page after a sent request's, one per output token of its operation; empty
// when there is none: no paginator, a truncation flag that is false or absent, or no token found.
std::vector<Token> NextPageTokens(const request::Request& r);

class Pagination {
 public:
  // Makes the request for the next page.
  std::function<Result<PageRequest>()> NewRequest;
  // Stop when a page gives the same tokens as the page before it.
  bool EndPageOnSameToken = false;
  int MaxPages = kDefaultMaxPages;

  // Whether Next will try another page: before the first page always.
  bool HasNextPage() const;
  // Fetches the next page; false at the end or on failure (Err).
  bool Next();
  // The output record of the last page fetched; empty before the first.
  request::ShapeRef Page() const;
  // The failure that ended the walk; none at a regular end.
  const std::optional<Error>& Err() const { return err_; }

 private:
  bool started_ = false;
  int pages_ = 0;
  std::vector<Token> prevTokens_;
  std::vector<Token> nextTokens_;
  std::optional<Error> err_;
  PageRequest current_;
};

// Walks p: fn gets each page's output record and whether it is the last; false from fn stops the
// walk. The failure that ended it, or none.
Status EachPage(Pagination& p, const std::function<bool(const void* page, bool lastPage)>& fn);

// The older page forms on a request itself, kept for callers written against them; a Pagination
// (or a service client's XPages form) is the one to use. Each writes its deprecation notice once
// per process through the request's configured logger (a call made without a logger leaves the
// notice for a later call that has one). The request package knows nothing of records' types,
// so these live here, where a copy of an input can be made and owned.

// Whether the sent request's page has a successor: its NextPageTokens are not empty.
bool HasNextPage(const request::Request& r);

// The request for the page after r's, none when there is no next page: made like r (its
// configuration, client description, handler lists, retryer, operation and context) over a
// deep copy of r's input with the next page's tokens written in and a fresh output of r's
// output type; the result owns both. r's own input is left unchanged. A token that cannot be
// written into the copy is kept in the new request's Error, so sending it fails with it.
std::optional<PageRequest> NextPage(const request::Request& r);

// Sends r, hands its output and whether it is the last page to fn, and goes on with NextPage
// while fn returns true. The walk ends at a page without successor, at a page giving the same
// tokens as the page before it (sending them again would only fetch it again), at the first failed
// send (its error), or after maxPages pages (kPageLimitCode). When fn stops the walk the error
// is that page's, none after a successful send.
Status EachPage(request::Request& r, const std::function<bool(const void* page, bool lastPage)>& fn,
                int maxPages = kDefaultMaxPages);

// The paged form of a service client's operation: every page's request is made by prepare from
// a deep copy of the caller's input (which the walk never changes), with the context (when
// given) attached and the options applied; a page repeating the token it was asked with ends
// the walk. fn gets each page and whether it is the last. The repeat check holds for every
// service, the sign-on portal included: asking again with a token the service just repeated
// only fetches the same page again, up to MaxPages requests.
template <class I, class O>
Status WalkPages(const I& in, const client::PageFn<O>& fn,
                 const std::function<client::Prepared<O>(std::shared_ptr<I>)>& prepare, const std::stop_token* ctx,
                 const std::vector<request::Option>& opts) {
  Pagination p;
  p.EndPageOnSameToken = true;
  p.NewRequest = [&]() -> Result<PageRequest> {
    std::shared_ptr<I> copy = reflection::CopyOf(in);
    client::Prepared<O> page = prepare(copy);
    if (ctx != nullptr) page.Request->SetContext(*ctx);
    page.Request->ApplyOptions(opts);
    return PageRequest{std::move(page.Request), std::move(copy), std::move(page.Output)};
  };
  return EachPage(p, [&](const void* page, bool last) { return fn(*static_cast<const O*>(page), last); });
}

}  // namespace fg::cloudsdk::pagination
