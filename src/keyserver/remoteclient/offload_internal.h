#pragma once
// Package-private: where a remote key's operation runs. A TLS server that keeps every
// connection on one event loop runs its handshakes as OpenSSL async jobs and asks to be called
// back when a job may go on (SSL_set_async_callback). A remote key asked to sign or decrypt
// inside such a job hands the request to one of a few threads here and pauses the job, so the
// loop serves its other connections while the daemon answers; the callback then has the loop
// resume the handshake. Anywhere else the caller waits for the answer itself, as before.
//
// Requests wait here in a bounded queue: one more is refused at once ("too many key operations
// waiting"), which fails that handshake only.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "commons/chan.h"
#include "commons/error.h"
#include "commons/task_group.h"

namespace fg::keyserver::remote {

class KeyOperationOffloader {
 public:
  using Operation = std::function<Result<std::string>()>;

  // threads: the threads that carry operations (started at the first one offloaded);
  // maxQueued: operations that may wait for one of them.
  KeyOperationOffloader(std::size_t threads, std::size_t maxQueued);
  ~KeyOperationOffloader();
  KeyOperationOffloader(const KeyOperationOffloader&) = delete;
  KeyOperationOffloader& operator=(const KeyOperationOffloader&) = delete;

  // Runs op and returns its result: on a thread of the offloader while the calling async job
  // pauses, or on the calling thread outside such a job.
  Result<std::string> Run(Operation op);

 private:
  struct Job;
  bool startThreads();

  const std::size_t threads_;
  commons::Chan<std::shared_ptr<Job>> queue_;
  std::mutex mu_;
  bool started_ = false;  // mu_
  bool startFailed_ = false;  // mu_
  // Last: its threads are joined before the queue they read goes.
  commons::TaskGroup tasks_;
};

}  // namespace fg::keyserver::remote
