// Remote key operations carried off an event loop that runs its TLS handshakes as OpenSSL async
// jobs (see offload_internal.h).
#include <openssl/async.h>

#include <optional>

#include "keyserver/remoteclient/offload_internal.h"

namespace fg::keyserver::remote {

// One operation between the paused job and the thread that carries it.
struct KeyOperationOffloader::Job {
  Operation op;
  ASYNC_callback_fn wake = nullptr;
  void* wakeArg = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> result;  // mu
  bool woken = false;                         // mu: wake has returned

  bool ready() {
    std::lock_guard lk(mu);
    return result.has_value();
  }

  // On a thread of the offloader. wake's argument (the TLS connection) lives until the job has
  // gone on, and the job goes on only once woken is set: after wake has returned, nothing here
  // touches the caller's side any more.
  void run() {
    Result<std::string> r = op();
    op = nullptr;
    {
      std::lock_guard lk(mu);
      result = std::move(r);
    }
    wake(wakeArg);
    {
      std::lock_guard lk(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

KeyOperationOffloader::KeyOperationOffloader(std::size_t threads, std::size_t maxQueued)
    : threads_(threads == 0 ? 1 : threads),
      queue_(maxQueued),
      tasks_(commons::TaskGroup::Options{.name = "remote key operations"}) {}

KeyOperationOffloader::~KeyOperationOffloader() {
  // No job can be waiting here: a paused handshake holds its key, and the key holds this.
  queue_.Close();
}

bool KeyOperationOffloader::startThreads() {
  std::lock_guard lk(mu_);
  if (started_ || startFailed_) return started_;
  for (std::size_t i = 0; i < threads_; ++i) {
    auto st = tasks_.Start({}, [this](std::stop_token stop) {
      while (auto job = queue_.Recv(stop)) (*job)->run();
    });
    if (!st) {
      // Fewer threads serve as well, only slower; none at all: callers wait themselves.
      startFailed_ = i == 0;
      break;
    }
  }
  started_ = !startFailed_;
  return started_;
}

Result<std::string> KeyOperationOffloader::Run(Operation op) {
  ASYNC_JOB* current = ASYNC_get_current_job();
  ASYNC_WAIT_CTX* waitCtx = current ? ASYNC_get_wait_ctx(current) : nullptr;
  ASYNC_callback_fn wake = nullptr;
  void* wakeArg = nullptr;
  if (!waitCtx || ASYNC_WAIT_CTX_get_callback(waitCtx, &wake, &wakeArg) != 1 || !wake || !startThreads())
    return op();

  auto job = std::make_shared<Job>();
  job->op = std::move(op);
  job->wake = wake;
  job->wakeArg = wakeArg;
  if (!queue_.TrySend(job)) return Fail("too many key operations waiting for the key server");
  // The job pauses and the loop goes on with its other connections; it resumes this job once
  // woken. Where pausing is not possible (ASYNC_pause_job returns at once), the wait below is
  // the whole operation's, as outside a job.
  if (!job->ready()) (void)ASYNC_pause_job();
  std::unique_lock lk(job->mu);
  job->cv.wait(lk, [&] { return job->woken; });
  return std::move(*job->result);
}

}  // namespace fg::keyserver::remote
