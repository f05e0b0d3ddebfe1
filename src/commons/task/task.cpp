/*
 * Runs functions on threads of their own and catches what they throw: the exception is described
 * and logged with a stack. StartThread does this for a single run of a function, while
 * SupervisedTask runs its loop again after a delay, until the loop returns normally or a stop is
 * requested. Stopping is cooperative: the loop has to watch its token, or a join waits for it.
 */
#include "commons/task/task.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>

#include <fmt/core.h>

#include "commons/error.h"
#include "logging/logging.h"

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
  // A frame without a symbol, such as app(+0x1f), is returned unchanged; in app(_Z3foov+0x1f) open
  // is 3 and plus is 11, so the 7 characters between them are demangled.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  return s.substr(0, open + 1) + demangle(s.substr(open + 1, plus - open - 1).c_str()) + s.substr(plus);
}

// What an escaped exception says about itself, and its type.
std::string describeCurrentException() {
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

}  // namespace

std::string CurrentStackTrace(int skip) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function, so a skip of 2 starts at frame 3; callers beyond the 64 collected
  // frames are left out.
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

Result<std::jthread> StartThread(logging::Logger& logger, std::string what,
                                 std::function<void(std::stop_token)> fn) {
  try {
    // The thread holds only a reference to the logger, which must therefore outlive it.
    return std::jthread([&logger, what, fn = std::move(fn)](std::stop_token st) {
      try {
        fn(st);
      } catch (...) {
        const std::string detail = describeCurrentException();
        logger.Errorf(fmt::format("Thread ended by an exception: {}: {}", what, detail),
                      logging::String("stacktrace", CurrentStackTrace()));
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error(fmt::format("unable to start a thread for {}: {}", what, e.what())));
  }
}

SupervisedTask::SupervisedTask(logging::Logger& logger, Loop loop, Clock& clock, Duration restartDelay)
    : logger_(logger),
      loop_(std::move(loop)),
      clock_(clock),
      restartDelay_(restartDelay),
      thread_([this](std::stop_token st) { run(st); }) {}

SupervisedTask::~SupervisedTask() {
  RequestStop();
  Join();
}

void SupervisedTask::RequestStop() { thread_.request_stop(); }

void SupervisedTask::Join() {
  // A thread cannot join itself, so a call from the loop's own thread returns at once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool SupervisedTask::Finished() const { return finished_.load(); }

uint64_t SupervisedTask::Panics() const { return panics_.load(); }

void SupervisedTask::run(std::stop_token st) {
  while (!st.stop_requested()) {
    try {
      loop_(st);
      // A normal return ends the supervision; only an exception leads to another run.
      break;
    } catch (...) {
      panics_.fetch_add(1);
      const std::string detail = describeCurrentException();
      const std::string trace = CurrentStackTrace();
      logger_.Errorf(fmt::format("Daemon panic: {}", detail), logging::String("stacktrace", trace));
    }
    // The loop runs again after the delay, unless a stop comes first.
    if (!clock_.Sleep(restartDelay_, st)) break;
  }
  // Reached after a normal return, a stop seen before a run, or a stop during the delay.
  finished_.store(true);
}

}  // namespace fg::commons
