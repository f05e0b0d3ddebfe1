// A daemon started with every proxy variable naming a proxy that records what reaches it and
// relays nothing, and a no_proxy that names "localhost" only: a function's calls to the local
// API at 127.0.0.1, made with curl and with Python's standard HTTP client as any function may,
// go straight to the daemon, so they are answered and what they publish is delivered, and no
// request (with its token) reaches the proxy.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/daemon_harness.h"
#include "e2e/functions_client.h"
#include "support/scoped_env.h"

namespace fg::e2e {
namespace {

// A proxy on loopback that records the first line of each request and answers 502 to all: a
// proxy elsewhere cannot reach this host's loopback.
class RecordingProxy {
 public:
  RecordingProxy() : listener_(fg::testing::ListenLoopback(16)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        fg::commons::UniqueFd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.Valid()) return;
        fg::testing::SetSocketTimeouts(c.Get(), std::chrono::milliseconds(2000));
        std::string head;
        char ch;
        while (head.find("\r\n") == std::string::npos && head.size() < 4096 && ::recv(c.Get(), &ch, 1, 0) == 1)
          head.push_back(ch);
        {
          std::lock_guard l(mu_);
          seen_.push_back(head.substr(0, head.find("\r\n")));
        }
        const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c.Get(), refused.data(), refused.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~RecordingProxy() {
    thread_.request_stop();
    ::shutdown(listener_.Get(), SHUT_RDWR);
    thread_ = {};
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fg::testing::PortOf(listener_.Get())); }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  fg::commons::UniqueFd listener_;
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::jthread thread_;
};

// Reports its start and publishes one message with curl, then one with Python's urllib (which
// takes its proxy from the same variables), and writes each answer's status to a file of its own.
constexpr const char* kCaller = R"(#!/bin/sh
PATH=/usr/bin:/bin
export PATH
api="http://127.0.0.1:${FG_DAEMON_PORT}/2016-11-01/functions"
out="$1/api_caller.codes"
ctx=$(printf '{"custom":{"source":"%s","subject":"e2e/loopback"}}' "$MY_FUNCTION_ZRN" | base64 -w0)
auth="Authorization: $ZANTH_CONTAINER_AUTHORIZATION_TOKEN"
init=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' -H "$auth" -X PUT --data-binary '{"Success":true}' \
  "$api/$MY_FUNCTION_ZRN/initialized")
curl=$(curl -sS --max-time 20 -o /dev/null -w '%{http_code}' -H "$auth" -H "X-Zth-Invocation-Type: Event" \
  -H "X-Zth-Client-Context: $ctx" --data-binary 'from-curl' "$api/zrn:zanth:lumo:::function:FGRouter")
python=$(/usr/bin/python3 - "$api/zrn:zanth:lumo:::function:FGRouter" "$ctx" <<'EOF'
import os, sys, urllib.error, urllib.request
req = urllib.request.Request(sys.argv[1], data=b"from-python", method="POST", headers={
    "Authorization": os.environ["ZANTH_CONTAINER_AUTHORIZATION_TOKEN"],
    "X-Zth-Invocation-Type": "Event", "X-Zth-Client-Context": sys.argv[2]})
try:
    print(urllib.request.urlopen(req, timeout=20).status)
except urllib.error.HTTPError as e:
    print(e.code)
except Exception as e:
    print("failed:", e)
EOF
)
printf 'init=%s curl=%s python=%s\n' "$init" "$curl" "$python" > "$out.part" && mv "$out.part" "$out"
exec sleep 86400
)";

TEST(LoopbackProxyE2E, AFunctionsCallsToTheLocalApiNeverGoThroughTheProxy) {
  Installation inst;
  RecordingProxy proxy;
  const std::string script = inst.tmp + "/api_caller.sh";
  WriteFile(script, kCaller, 0755);
  inst.Group({{.name = "caller", .program = script, .args = {inst.results}, .initTimeoutMs = 60000},
              {.name = "listener", .program = kProbe, .args = {"record", inst.results}}},
             {{FunctionZrn("caller"), "e2e/loopback", FunctionZrn("listener")}});
  Daemon daemon;
  {
    // The daemon takes the environment it is started with; this process's goes back after it.
    fg::testing::ScopedEnv env({"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "all_proxy", "ALL_PROXY",
                                "NO_PROXY", "no_proxy"});
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) env.Set(name, proxy.Url());
    env.Set("NO_PROXY", "localhost");
    env.Set("no_proxy", "localhost");
    ASSERT_TRUE(daemon.Launch(kDaemonBinary, inst, kSystemFunctionsOff));
  }
  ASSERT_EQ(daemon.WaitForStart(60s), Daemon::Start::Ready) << daemon.Stderr();

  const std::string codes = inst.results + "/api_caller.codes";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(codes); }, 90s))
      << "caller's log:\n" << ReadFile(inst.UserLog("caller")) << "\nruntime.log:\n" << ReadFile(inst.RuntimeLog())
      << "\nproxy saw " << proxy.Seen().size() << " requests\n" << daemon.Stderr();
  // The start reported (any 2xx), then both publishes accepted.
  const std::string got = ReadFile(codes);
  EXPECT_TRUE(got.starts_with("init=2") && got.ends_with(" curl=202 python=202\n")) << got;
  EXPECT_TRUE(WaitFor([&] { return inst.Messages("listener") == "from-curl\nfrom-python\n"; }, 30s))
      << "listener recorded:\n" << inst.Messages("listener");
  EXPECT_EQ(proxy.Seen(), std::vector<std::string>{});
  daemon.Terminate();
  EXPECT_TRUE(daemon.WaitForExit(60s).has_value());
}

}  // namespace
}  // namespace fg::e2e
