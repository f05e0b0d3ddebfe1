#include "commons/after_answer.h"

#include <utility>

namespace fg::commons {

namespace {
thread_local AfterAnswer* tCurrent = nullptr;
}  // namespace

AfterAnswer::AfterAnswer() : outer_(tCurrent) { tCurrent = this; }

AfterAnswer::~AfterAnswer() {
  Run();
  tCurrent = outer_;
}

std::size_t AfterAnswer::Run() {
  std::size_t failed = 0;
  while (!work_.empty()) {
    std::vector<std::function<void()>> now;
    now.swap(work_);
    for (auto& w : now) {
      try {
        w();
      } catch (...) {
        ++failed;
      }
    }
  }
  return failed;
}

void AfterAnswer::Defer(std::function<void()> work) {
  if (tCurrent == nullptr) {
    work();
    return;
  }
  tCurrent->work_.push_back(std::move(work));
}

}  // namespace fg::commons
