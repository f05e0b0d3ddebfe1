/*
 * Keeps ordered lists of named callbacks and runs them against a request. The adding, removing and
 * swapping methods edit one vector of shared, immutable entries, and Run walks a snapshot of it,
 * passing the same Request to each callback in turn. Callbacks report nothing back directly: they
 * change the request, and the optional AfterEachFn decides after each one whether the run goes on.
 */
#include "cloudsdk/request/handlers.h"

#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::request {

// Unnamed handlers share one placeholder name, so removing or swapping by that name hits all of
// them in the list.
void HandlerList::PushBack(HandlerFn fn) { PushBackNamed({std::string(kAnonymousHandler), std::move(fn)}); }

void HandlerList::PushBackNamed(NamedHandler h) {
  if (list_.capacity() == 0) list_.reserve(5);
  list_.push_back(std::make_shared<const NamedHandler>(std::move(h)));
}

void HandlerList::PushFront(HandlerFn fn) { PushFrontNamed({std::string(kAnonymousHandler), std::move(fn)}); }

void HandlerList::PushFrontNamed(NamedHandler h) {
  list_.insert(list_.begin(), std::make_shared<const NamedHandler>(std::move(h)));
}

void HandlerList::RemoveByName(std::string_view name) {
  std::erase_if(list_, [&](const auto& h) { return h->Name == name; });
}

bool HandlerList::SwapNamed(const NamedHandler& h) {
  bool swapped = false;
  for (auto& item : list_) {
    if (item->Name == h.Name) {
      item = std::make_shared<const NamedHandler>(NamedHandler{item->Name, h.Fn});
      swapped = true;
    }
  }
  return swapped;
}

bool HandlerList::Swap(std::string_view name, const NamedHandler& h) {
  bool swapped = false;
  for (auto& item : list_) {
    if (item->Name == name) {
      item = std::make_shared<const NamedHandler>(h);
      swapped = true;
    }
  }
  return swapped;
}

void HandlerList::SetBackNamed(NamedHandler h) {
  // SwapNamed only reads h, so h is still whole when it is moved into the push. A handler swapped
  // in place keeps its old position; only a newly added one goes to the back.
  if (!SwapNamed(h)) PushBackNamed(std::move(h));
}

void HandlerList::SetFrontNamed(NamedHandler h) {
  if (!SwapNamed(h)) PushFrontNamed(std::move(h));
}

void HandlerList::Run(Request& r) const {
  // The handlers of the list as the run starts: one that edits this list (the request's own
  // copy) changes later runs, never this one.
  const auto snapshot = list_;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    const NamedHandler& h = *snapshot[i];
    if (h.Fn) h.Fn(r);
    // An entry with an empty function is skipped, yet AfterEachFn is still asked about it, with
    // its position in the snapshot as Index.
    if (AfterEachFn && !AfterEachFn(HandlerListRunItem{static_cast<int>(i), h, r})) return;
  }
}

std::vector<std::string> HandlerList::Names() const {
  std::vector<std::string> names;
  names.reserve(list_.size());
  for (const auto& h : list_) names.push_back(h->Name);
  return names;
}

bool HandlerListStopOnError(const HandlerListRunItem& item) { return !item.Request.Error.has_value(); }

void Handlers::Clear() {
  // The phase lists are spelled out here and again in IsEmpty; a list added to Handlers must be
  // added to both, while Copy picks it up by itself.
  for (HandlerList* l : {&Validate, &Build, &BuildStream, &Sign, &Send, &ValidateResponse, &Unmarshal,
                         &UnmarshalStream, &UnmarshalMeta, &UnmarshalError, &Retry, &AfterRetry,
                         &CompleteAttempt, &Complete})
    l->Clear();
}

bool Handlers::IsEmpty() const {
  for (const HandlerList* l : {&Validate, &Build, &BuildStream, &Sign, &Send, &ValidateResponse, &Unmarshal,
                               &UnmarshalStream, &UnmarshalMeta, &UnmarshalError, &Retry, &AfterRetry,
                               &CompleteAttempt, &Complete})
    if (l->Len() != 0) return false;
  return true;
}

}  // namespace fg::cloudsdk::request
