#pragma once
// Work a request sets off that its answer need not wait for, such as handing a routed message
// to the workers waiting for it. A server that answers a request on its own thread opens a
// scope around it and runs what was deferred once the answer is on its way; without a scope,
// Defer runs the work at once, so code that defers works the same on any thread.
#include <cstddef>
#include <functional>
#include <vector>

namespace fg::commons {

class AfterAnswer {
 public:
  AfterAnswer();
  // Runs what is still deferred, then closes the scope.
  ~AfterAnswer();
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;

  // Runs the deferred work in order, including work deferred while it runs. Work that throws
  // does not stop the rest; the count of such work is returned.
  std::size_t Run();

  // Runs work after the answer of the request this thread is serving, or now when there is none.
  static void Defer(std::function<void()> work);

 private:
  std::vector<std::function<void()>> work_;
  AfterAnswer* outer_;
};

}  // namespace fg::commons
