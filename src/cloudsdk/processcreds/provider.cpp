#include "cloudsdk/processcreds/provider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "cloudsdk/credentialjson/credentialjson.h"
#include "cloudsdk/errors/errors.h"
#include "commons/fd.h"
#include "commons/json_record.h"
#include "process/environment.h"
#include "process/path_lookup.h"
#include "process/reaper.h"
#include "process/spawner.h"

namespace fg::cloudsdk::processcreds {

namespace {

using Steady = std::chrono::steady_clock;

struct ProcessOutput {
  int64_t Version = 0;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::optional<commons::WallTime> Expiration;
};

constexpr commons::JsonField kOutputFields[] = {
    commons::Field<&ProcessOutput::Version>("Version"),
    commons::Field<&ProcessOutput::AccessKeyID>("AccessKeyId"),
    commons::Field<&ProcessOutput::SecretAccessKey>("SecretAccessKey"),
    commons::Field<&ProcessOutput::SessionToken>("SessionToken"),
    commons::Field<&ProcessOutput::Expiration>("Expiration", credentialjson::kOptionalTime),
};
constexpr commons::JsonRecord<ProcessOutput> kOutput{kOutputFields};

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Error named(const Error& err) { return credentials::WithProviderName(err, kProviderName); }

Error executionError(std::vector<Error> errs) {
  return errors::NewBatchError(std::string(kErrCodeExecution), "error in credential_process", std::move(errs));
}

// Clears the bytes of a buffer that held credentials before it is released.
struct Scrubbed {
  std::string bytes;
  ~Scrubbed() { explicit_bzero(bytes.data(), bytes.size()); }
};

// One run of the command: its output, or why there is none. The command is killed with its
// process group on every way out but a clean end, after which whatever it left in its group is
// killed as well.
class Run {
 public:
  Run(process::Reaper& reaper, std::size_t maxBytes, commons::Duration timeout)
      : reaper_(reaper), maxBytes_(maxBytes), timeout_(timeout) {}
  ~Run() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  Status Exec(const std::vector<std::string>& command, std::string& out) {
    const char* pathEnv = std::getenv("PATH");
    auto sh = process::LookPath("sh", process::SplitSearchPath(pathEnv ? pathEnv : process::kDefaultSearchPath));
    if (!sh) return Fail(executionError({sh.error()}));

    auto pipe = commons::Pipe(O_CLOEXEC);
    if (!pipe) return Fail(errors::New(std::string(kErrCodeExecution), "failed to initialize pipe", pipe.error()));
    // Wakes the wait below when the reaper has the command's exit. The reaper may call after
    // this run has ended: both ends live as long as its call can come, so it never writes to a
    // pipe without a reader.
    auto wake = commons::Pipe(O_CLOEXEC | O_NONBLOCK);
    if (!wake) return Fail(errors::New(std::string(kErrCodeExecution), "failed to initialize pipe", wake.error()));
    commons::UniqueFd readEnd = std::move(pipe->first);
    wake_ = std::make_shared<std::pair<commons::UniqueFd, commons::UniqueFd>>(std::move(*wake));

    process::SpawnOptions o;
    o.Path = *sh;
    o.Args = {"sh", "-c"};
    o.Args.insert(o.Args.end(), command.begin(), command.end());
    o.Env = process::EnvironmentOf();
    o.Files = {0, pipe->second.Get(), 2};
    o.Setpgid = true;
    std::shared_ptr<process::ExitChan> exit;
    auto child = process::Spawn(reaper_, o, [&](int pid) { exit = reaper_.waitChannel(pid); });
    pipe->second.Reset();  // the child has its own copy: the end of output is the child's
    if (!child) return Fail(executionError({child.error()}));
    pid_ = child->Pid;
    exit->OnReady([wake = wake_] { (void)!::write(wake->second.Get(), "x", 1); });

    std::optional<process::ProcessState> state;
    bool eof = false;
    Steady::time_point deadline = Steady::now() + timeout_;
    std::array<char, 4096> buf;
    while (!eof || !state) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) {
        return Fail(errors::NewBatchError(std::string(kErrCodeExecution), "credential process timed out", {}));
      }
      std::array<pollfd, 2> fds{};
      nfds_t n = 0;
      if (!eof) fds[n++] = pollfd{readEnd.Get(), POLLIN, 0};
      if (!state) fds[n++] = pollfd{wake_->first.Get(), POLLIN, 0};
      const int ready = ::poll(fds.data(), n, static_cast<int>(std::min<int64_t>(left, 60 * 60 * 1000)));
      if (ready < 0 && errno != EINTR) return Fail(executionError({Error::FromErrno(errno)}));
      if (!eof && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const std::size_t room = maxBytes_ + 1 - out.size();
        auto got = commons::ReadSome(readEnd.Get(), std::span<char>(buf.data(), std::min(buf.size(), room)));
        if (!got) return Fail(executionError({got.error()}));
        if (*got == 0) {
          eof = true;
          deadline = Steady::now() + timeout_;
        } else {
          out.append(buf.data(), *got);
          explicit_bzero(buf.data(), *got);
          if (out.size() > maxBytes_) {
            return Fail(executionError({Error::Format("credential_process output exceeds {} bytes", maxBytes_)}));
          }
        }
      }
      if (!state) {
        if (auto s = exit->TryRecv()) {
          state = *s;
          if (!state->Success()) return Fail(executionError({Error(state->String())}));
          deadline = Steady::now() + timeout_;
        } else if (exit->Closed()) {
          // The reaper ended without the exit: it will never come.
          return Fail(executionError({Error("the credential command's exit was not collected")}));
        }
      }
    }
    ::kill(-pid_, SIGKILL);  // whatever it left in its group
    pid_ = 0;
    return Ok();
  }

 private:
  process::Reaper& reaper_;
  const std::size_t maxBytes_;
  const commons::Duration timeout_;
  std::shared_ptr<std::pair<commons::UniqueFd, commons::UniqueFd>> wake_;
  int pid_ = 0;
};

}  // namespace

ProcessProvider::ProcessProvider(std::string command) : originalCommand_{std::move(command)} {}

bool ProcessProvider::IsExpired() { return staticCreds_ ? false : Expiry.IsExpired(); }

Result<credentials::Value> ProcessProvider::Retrieve() {
  if (originalCommand_.empty() || trim(originalCommand_.front()).empty()) {
    return Fail(named(errors::New(std::string(kErrCodeExecution),
                                  fmt::format("{}: {}", "failed to prepare command", "command must not be empty"))));
  }
  if (!Reaper) Reaper = process::NewReaper();

  Scrubbed output;
  {
    Run run(*Reaper, MaxBufSize, Timeout);
    if (auto st = run.Exec(originalCommand_, output.bytes); !st) return Fail(named(st.error()));
  }
  auto doc = commons::ParseJson(output.bytes, kOutput);
  if (!doc) {
    return Fail(named(errors::New(std::string(kErrCodeParse), "parse failed of credential_process output", doc.error())));
  }
  Scrubbed key{std::move(doc->AccessKeyID)}, secret{std::move(doc->SecretAccessKey)}, token{std::move(doc->SessionToken)};
  if (doc->Version != 1) {
    return Fail(named(errors::New(std::string(kErrCodeVersion), "wrong version in process output (not 1)")));
  }
  if (key.bytes.empty()) {
    return Fail(named(errors::New(std::string(kErrCodeRequired), "missing AccessKeyId in process output")));
  }
  if (secret.bytes.empty()) {
    return Fail(named(errors::New(std::string(kErrCodeRequired), "missing SecretAccessKey in process output")));
  }
  staticCreds_ = !doc->Expiration.has_value();
  if (doc->Expiration) Expiry.SetExpiration(*doc->Expiration, ExpiryWindow);
  return credentials::Value{key.bytes, secret.bytes, token.bytes, std::string(kProviderName)};
}

std::shared_ptr<ProcessProvider> NewProcessProvider(std::string command, std::vector<Option> options) {
  auto p = std::make_shared<ProcessProvider>(std::move(command));
  for (const auto& opt : options) opt(*p);
  return p;
}

std::shared_ptr<credentials::Credentials> NewCredentials(std::string command, std::vector<Option> options) {
  return credentials::NewCredentials(NewProcessProvider(std::move(command), std::move(options)));
}

}  // namespace fg::cloudsdk::processcreds
