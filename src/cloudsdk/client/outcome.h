#pragma once
// What the operation forms of every generated service client give back: the outcome of a sent
// call, a prepared request not yet sent, and the handler of one page of a paged walk.
#include <functional>
#include <memory>
#include <optional>

#include "cloudsdk/request/request.h"
#include "commons/error.h"

namespace fg::cloudsdk::client {

// What a plain or context form gives: the output (also on failure: empty, or what the reply
// filled before the failure) and the call's error, none on success.
template <class O>
struct Outcome {
  std::shared_ptr<O> Output;
  std::optional<Error> Err;
};

// What a request form gives: the request, not yet sent (send it with Request->Send()), the
// output its reply fills and the input it reads, which must outlive the request.
template <class O>
struct Prepared {
  std::unique_ptr<request::Request> Request;
  std::shared_ptr<O> Output;
  std::shared_ptr<const void> Input;
};

// A page handler: one page and whether it is the last; false stops the paging.
template <class O>
using PageFn = std::function<bool(const O& page, bool lastPage)>;

// The caller's record lent to a request for the length of a call, never owned.
template <class I>
std::shared_ptr<I> Borrow(const I& in) {
  return std::shared_ptr<I>(std::shared_ptr<I>(), const_cast<I*>(&in));
}

}  // namespace fg::cloudsdk::client
