#include "commons/task_group.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace fg::commons {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(mangled+0x1f) [0xaddr]" -> the same with the name demangled.
std::string demangleFrame(const char* frame) {
  std::string s(frame);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
}

// Names the calling thread after its task, so a listing of the process's threads (top -H,
// /proc/<pid>/task/*/comm) tells what each is for. The kernel keeps 15 bytes; a leading "the "
// says nothing there.
void nameThread(const std::string& what) {
  std::string_view name(what);
  if (name.starts_with("the ")) name.remove_prefix(4);
  if (name.empty()) return;
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  pthread_setname_np(pthread_self(), buf);
}

void reportToStandardError(const std::string& message, const std::string& stacktrace) {
  const std::string text = message + "\n" + stacktrace;
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::string CurrentStackTrace(int skip) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    if (symbols) {
      out += demangleFrame(symbols.get()[i]);
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  return out;
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const Error& e) {
    return e.Verbose();
  } catch (const std::exception& e) {
    return fmt::format("{} ({})", e.what(), demangle(typeid(e).name()));
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? fmt::format("exception of type {}", demangle(t->name())) : std::string("unknown exception");
  }
}

// What the group and its threads share. Threads hold it too, so a thread that is still on its
// way out (or one whose task destroyed the group) never touches freed memory.
struct TaskGroup::Core {
  explicit Core(Options o) : options(std::move(o)) {
    if (!options.report) options.report = reportToStandardError;
  }

  // An idle thread, waiting under mu for a task handed to it.
  struct Worker {
    std::condition_variable cv;
    std::string what;
    Task task;
    bool handed = false;
  };

  Options options;
  // The process whose threads these are; a forked child has none of them.
  const pid_t owner = ::getpid();
  std::stop_source stop;
  mutable std::mutex mu;
  std::condition_variable cv;  // running or threads went down
  std::size_t running = 0;
  std::size_t threads = 0;  // threads that have not yet left the group
  bool closing = false;
  std::vector<Worker*> idle;  // the most recently idle last, so it is the first reused
  // The last thread that left; the next one to leave joins it, the group's end joins the last.
  std::optional<pthread_t> exited;

  std::string name(const std::string& what) const { return what.empty() ? options.name : what; }
  // True in a child forked from the owner: no thread of the group came along, and its lock may
  // have been held by one that did not, so nothing may wait for them or take the lock.
  bool forked() const { return ::getpid() != owner; }
};

namespace {

// The group whose thread this is; a thread serves one group all its life.
thread_local const void* tCurrentGroup = nullptr;

}  // namespace

struct TaskGroup::ThreadStart {
  std::shared_ptr<Core> core;
  std::string what;
  Task task;
};

void TaskGroup::runTask(Core& core, const std::string& what, Task& task) {
  try {
    task(core.stop.get_token());
  } catch (...) {
    // Nothing may escape a thread; the thread itself serves on.
    const std::string detail = DescribeCurrentException();
    const std::string name = core.name(what);
    const std::string message = name.empty() ? fmt::format("Task ended by an exception: {}", detail)
                                             : fmt::format("Task ended by an exception: {}: {}", name, detail);
    try {
      core.options.report(message, CurrentStackTrace());
    } catch (...) {
      reportToStandardError(message, {});
    }
  }
}

void* TaskGroup::threadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  const std::shared_ptr<Core> core = std::move(start->core);
  Core::Worker self;
  self.what = std::move(start->what);
  self.task = std::move(start->task);
  start.reset();
  tCurrentGroup = core.get();

  std::unique_lock lk(core->mu, std::defer_lock);
  std::string named;
  for (;;) {
    // A reused thread takes its new task's name; the same task again costs no system call.
    if (std::string name = core->name(self.what); name != named) {
      nameThread(name);
      named = std::move(name);
    }
    runTask(*core, self.what, self.task);
    // The task's captures go before the group learns it has ended.
    self.task = nullptr;
    lk.lock();
    --core->running;
    core->cv.notify_all();
    if (core->closing || core->options.idleTime <= Duration::zero()) break;
    core->idle.push_back(&self);
    self.cv.wait_for(lk, core->options.idleTime, [&] { return self.handed || core->closing; });
    if (!self.handed) {
      // Timed out or closing: nothing can hand this thread a task once it is off the list.
      std::erase(core->idle, &self);
      break;
    }
    self.handed = false;
    lk.unlock();
  }
  --core->threads;
  const std::optional<pthread_t> previous = std::exchange(core->exited, pthread_self());
  core->cv.notify_all();
  lk.unlock();
  // At most one thread of a group is left unjoined at any time: this one, until the next.
  if (previous) pthread_join(*previous, nullptr);
  return nullptr;
}

TaskGroup::TaskGroup(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

TaskGroup::~TaskGroup() {
  if (core_->forked()) return;
  Stop();
  const bool own = tCurrentGroup == core_.get();
  std::optional<pthread_t> last;
  {
    std::unique_lock lk(core_->mu);
    core_->cv.wait(lk, [&] { return core_->running == (own ? 1u : 0u); });
    core_->closing = true;
    for (Core::Worker* w : core_->idle) w->cv.notify_one();
    core_->cv.wait(lk, [&] { return core_->threads == (own ? 1u : 0u); });
    last = std::exchange(core_->exited, std::nullopt);
  }
  if (last) pthread_join(*last, nullptr);
  // This thread cannot join itself; it leaves the group once its task returns.
  if (own) pthread_detach(pthread_self());
}

Status TaskGroup::start(std::string& what, Task& fn) {
  Core& c = *core_;
  const auto refused = [&](std::string_view cause) {
    const std::string name = c.name(what);
    return Failf("unable to start a thread for {}: {}", name.empty() ? "a task" : name, cause);
  };
  {
    std::lock_guard lk(c.mu);
    if (c.closing) return refused("the task group is closed");
    if (c.options.maxTasks != 0 && c.running >= c.options.maxTasks) {
      return Fail(Error(fmt::format("task limit of {} reached", c.options.maxTasks)).Tagged(kErrTaskLimit));
    }
    ++c.running;
    if (!c.idle.empty()) {
      Core::Worker* w = c.idle.back();
      c.idle.pop_back();
      w->what = std::move(what);
      w->task = std::move(fn);
      w->handed = true;
      w->cv.notify_one();
      return Ok();
    }
    ++c.threads;
  }
  auto* arg = new ThreadStart{core_, std::move(what), std::move(fn)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (c.options.stackSize != 0) pthread_attr_setstacksize(&attr, c.options.stackSize);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, &threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Handed back, so the caller may still run it.
    what = std::move(arg->what);
    fn = std::move(arg->task);
    delete arg;
    {
      std::lock_guard lk(c.mu);
      --c.running;
      --c.threads;
    }
    c.cv.notify_all();
    return refused(std::strerror(rc));
  }
  return Ok();
}

Status TaskGroup::Start(std::string what, Task fn) { return start(what, fn); }

void TaskGroup::StartOrRun(std::string what, Task fn) {
  if (start(what, fn)) return;
  if (fn) fn(core_->stop.get_token());
}

void TaskGroup::Stop() { core_->stop.request_stop(); }

bool TaskGroup::StopRequested() const { return core_->stop.stop_requested(); }

std::stop_token TaskGroup::StopToken() const { return core_->stop.get_token(); }

void TaskGroup::Wait() {
  if (core_->forked()) return;
  const std::size_t own = tCurrentGroup == core_.get() ? 1 : 0;
  std::unique_lock lk(core_->mu);
  core_->cv.wait(lk, [&] { return core_->running <= own; });
}

bool TaskGroup::WaitFor(Duration timeout) {
  if (core_->forked()) return true;
  const std::size_t own = tCurrentGroup == core_.get() ? 1 : 0;
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->running <= own; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(core_->mu);
  return core_->running;
}

std::size_t TaskGroup::Threads() const {
  std::lock_guard lk(core_->mu);
  return core_->threads;
}

}  // namespace fg::commons
