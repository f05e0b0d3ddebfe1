#include "cloudsdk/pagination/pagination.h"

#include <fmt/format.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/shape.h"

namespace fg::cloudsdk::pagination {

namespace {

const protocol::ShapeInfo* shapeOf(const request::ShapeRef& ref) {
  return ref ? static_cast<const protocol::ShapeInfo*>(ref.type) : nullptr;
}

}  // namespace

std::vector<Token> NextPageTokens(const request::Request& r) {
  if (!r.Operation || !r.Operation->Paginator) return {};
  const request::Paginator& p = *r.Operation->Paginator;
  const protocol::ShapeInfo* shape = shapeOf(r.Data);
  if (shape == nullptr) return {};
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
    if (t && std::holds_alternative<std::string>(*t) && std::get<std::string>(*t).empty()) t.reset();
    found = found || t.has_value();
    tokens.push_back(std::move(t));
  }
  if (!found) return {};
  return tokens;
}

bool Pagination::HasNextPage() const {
  if (!started_) return true;
  if (nextTokens_.empty()) return false;
  if (EndPageOnSameToken) return nextTokens_ != prevTokens_;
  return true;
}

bool Pagination::Next() {
  if (err_ || !HasNextPage()) return false;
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
  if (started_ && r.Operation && r.Operation->Paginator) {
    const protocol::ShapeInfo* in = shapeOf(r.Params);
    const auto& paths = r.Operation->Paginator->InputTokens;
    for (size_t i = 0; in != nullptr && i < paths.size(); ++i) {
      const Token t = i < nextTokens_.size() ? nextTokens_[i] : Token();
      if (auto st = reflection::SetValueAtPath(*in, r.Params.ptr, paths[i], t); !st) {
        err_ = st.error();
        return false;
      }
    }
  }
  started_ = true;
  ++pages_;
  if (auto st = r.Send(); !st) {
    err_ = st.error();
    return false;
  }
  prevTokens_ = std::move(nextTokens_);
  nextTokens_ = NextPageTokens(r);
  current_ = std::move(*made);
  return true;
}

request::ShapeRef Pagination::Page() const {
  return current_.Request ? current_.Request->Data : request::ShapeRef{};
}

Status EachPage(Pagination& p, const std::function<bool(const void* page, bool lastPage)>& fn) {
  while (p.Next()) {
    if (!fn(p.Page().ptr, !p.HasNextPage())) break;
  }
  if (p.Err()) return Fail(*p.Err());
  return Ok();
}

}  // namespace fg::cloudsdk::pagination
