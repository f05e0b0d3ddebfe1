// The shadow sync's work handler and entry: which invocations become which events of the
// manager, the start-up status query, and the sync list.
#include "components/shadowsync/handler.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/shadowsync/entry.h"
#include "commons/base64.h"
#include "support/child_program.h"
#include "support/served_component.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_lumo_client.h"
#include "support/temp_dir.h"
#include "components/shadowsync/logger.h"
#include "support/fake_context.h"

namespace fg::components::shadowsync {
namespace {

using fg::components::shadowsync::SyncEventType;

constexpr const char* kSelf = "zrn:zanth:lumo:::function:FGShadowSyncManager";
constexpr const char* kShadow = "zrn:zanth:lumo:::function:FGShadowService";
constexpr const char* kSpooler = "zrn:zanth:lumo:::function:FGCloudSpooler:1";
constexpr const char* kUser = "zrn:zanth:lumo:eu-north-1:150987654321:function:user:1";
const std::string kUpdateAccepted = "$zanth/things/lamp/shadow/update/accepted";

fg::testing::FakeContext TestContext(ipcwire::CustomValues values, std::string invoker) {
  return fg::testing::FakeContext(std::move(values), std::move(invoker), kSelf);
}

class Listener : public ::testing::Test {
 protected:
  std::vector<SyncEventType> Queued(const std::string& thing = "lamp") {
    std::vector<SyncEventType> out;
    while (auto e = manager.QueueOf(thing)->eventChannel.TryRecv()) out.push_back(std::move(*e));
    return out;
  }

  fg::components::shadowsync::UmbrelSyncManager manager{fg::components::shadowsync::Set{{"lamp", 0}, {"door", 0}},
                                             {kSelf, kShadow, kSpooler},
                                             fg::components::shadowsync::ManagerParts{}};
  fg::testing::RecordingLumoClient client;
  UmbrelLocalUpdateListener listener{manager, client};
};

TEST_F(Listener, InvocationsBecomeEventsOnlyFromTheirRightfulSenders) {
  struct Case {
    const char* name;
    ipcwire::CustomValues context;
    std::string invoker;
    std::string error;        // empty: success
    std::string eventSource;  // the one queued event's; empty: none queued
  };
  const Case cases[] = {
      {"a cloud update from the spooler", {{"source", "cloud"}, {"subject", kUpdateAccepted}}, kSpooler, "",
       "CloudUpdate"},
      {"a local update from the shadow service", {{"source", kShadow}, {"subject", kUpdateAccepted}}, kShadow, "",
       "LocalUpdate"},
      {"a get reply", {{"source", kShadow}, {"subject", "$zanth/things/lamp/shadow/get/accepted"}}, kShadow, "", ""},
      {"a documents topic", {{"source", kShadow}, {"subject", "$zanth/things/lamp/shadow/update/documents"}}, kShadow,
       "Unparsable topic: $zanth/things/lamp/shadow/update/documents", ""},
      {"a thing not listed", {{"source", kShadow}, {"subject", "$zanth/things/bulb/shadow/update/accepted"}}, kShadow,
       "thing not in sync list - {ShadowName: bulb, EventSource: LocalUpdate}", ""},
      {"the connected notice", {{"source", kSpooler}, {"subject", std::string(kPresenceConnectedTopic)}}, kSpooler, "",
       ""},
      {"a subscription notice without its topic", {{"source", kSpooler}, {"subject", std::string(kSubscribedTopic)}},
       kSpooler, "unable to fetch subscribed topic", ""},
      {"no context", {}, kSpooler, "invalid context provided", ""},
      {"no subject", {{"source", "cloud"}}, kSpooler, "unable to fetch subject from input", ""},
      {"no source", {{"subject", kUpdateAccepted}}, kSpooler, "unable to fetch source from input", ""},
      {"another source", {{"source", kUser}, {"subject", kUpdateAccepted}}, kUser, "invalid source from input: " +
       std::string(kUser), ""},
      // The source is the caller's word; the invoker is the daemon's.
      {"a cloud update from another system function", {{"source", "cloud"}, {"subject", kUpdateAccepted}},
       "zrn:zanth:lumo:::function:FGConnManager", "invalid source from input: cloud", ""},
      {"a local update from someone else", {{"source", kShadow}, {"subject", kUpdateAccepted}}, kUser,
       std::string("invalid source from input: ") + kShadow, ""},
      {"a notice from someone else",
       {{"source", kSpooler}, {"subject", std::string(kSubscribedTopic)}, {"SubscribeTopic", kUpdateAccepted}},
       kShadow, std::string("invalid source from input: ") + kSpooler, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = listener.Handle(R"({"state":{"reported":{"on":true}},"version":2})", TestContext(c.context, c.invoker));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, "");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
    auto q = Queued();
    if (c.eventSource.empty()) {
      EXPECT_TRUE(q.empty());
    } else {
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].ShadowName, "lamp");
      EXPECT_EQ(q[0].EventSource, c.eventSource);
      EXPECT_EQ(q[0].ShadowAcceptedDoc, R"({"state":{"reported":{"on":true}},"version":2})");
    }
  }
}

// A document beyond the shadow sync's bound, which the handler sees only the start of, is refused
// even from its rightful sender: a cut document is no document. Anyone else hears the refusal of
// its source, as before.
TEST_F(Listener, ADocumentBeyondTheBoundIsRefusedWhoeverSendsIt) {
  const std::string start(group::system::kShadowSyncInputBound + 1, ' ');
  const uint64_t whole = uint64_t{30} << 20;
  auto fromShadow = TestContext({{"source", kShadow}, {"subject", kUpdateAccepted}}, kShadow);
  auto r = listener.Handle(start, fromShadow.WithCutInputSize(whole));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "a document of 31457280 bytes is larger than the bound of 262144 bytes");
  auto fromUser = TestContext({{"source", kUser}, {"subject", kUpdateAccepted}}, kUser);
  r = listener.Handle(start, fromUser.WithCutInputSize(whole));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid source from input: " + std::string(kUser));
  EXPECT_TRUE(Queued().empty());
}

// Served as the daemon serves it, on one busy core, three bodies of 30 MiB from a user function
// are each refused within the function's time-out, while none of them crosses the component's
// socket or lies whole in its memory: its peak grows by less than 8 MiB over the three.
TEST(ShadowSyncServed, ThreeBodiesOf30MiBAreRefusedInTimeAndNeverHeld) {
  fg::testing::ServedComponent served(kSelf, kUser, "ShadowSyncComponent.*", true);
  ASSERT_TRUE(served.Started()) << served.Output();
  const std::string context = commons::Base64Encode(R"({"custom":{"subject":")" + kUpdateAccepted + R"("}})");
  const std::string body(size_t{30} << 20, ' ');
  const uint64_t startKb = served.ResetPeakKb();
  const uint64_t readBefore = served.BytesRead();
  for (int i = 0; i < 3; ++i) {
    auto r = served.Invoke(body, context);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->FunctionError, "Handled");
    EXPECT_NE(r->Payload.find("invalid source from input: " + std::string(kUser)), std::string::npos)
        << r->Payload.substr(0, 300);
  }
  const uint64_t grownKb = served.PeakKb() - startKb;
  EXPECT_LT(grownKb, 8u * 1024) << "peak from " << startKb << " kB";
  EXPECT_LT(served.BytesRead() - readBefore, uint64_t{4} << 20);
  RecordProperty("peakGrowthKb", static_cast<int>(grownKb));
}

// The component of the test above, in a fresh run of this program; it runs only there.
TEST(ShadowSyncComponent, Serves) {
  if (!fg::testing::InServedComponent()) GTEST_SKIP() << "run by ThreeBodiesOf30MiBAreRefusedInTimeAndNeverHeld";
  static fg::components::shadowsync::UmbrelSyncManager manager{fg::components::shadowsync::Set{{"lamp", 0}},
                                                               {kSelf, kShadow, kSpooler},
                                                               fg::components::shadowsync::ManagerParts{}};
  static fg::testing::RecordingLumoClient client;
  fg::testing::ServeAsComponent(std::make_shared<UmbrelLocalUpdateListener>(manager, client));
}

// Any function may invoke the shadow sync: thousands of refused invocations leave a few lines,
// not one each.
TEST_F(Listener, RefusalsRepeatedAtWillAreHeldBackInTheLog) {
  fg::testing::LogCapture log(fg::components::shadowsync::kDefaultLoggerName);
  const struct {
    ipcwire::CustomValues context;
    std::string invoker;
    std::string line;
  } cases[] = {
      {{{"source", kUser}, {"subject", kUpdateAccepted}}, kUser, "Invalid request error: invalid source from input: "},
      {{{"source", kShadow}, {"subject", "$zanth/things/bulb/shadow/update/accepted"}}, kShadow,
       "thing not in sync list"},
  };
  for (const auto& c : cases) {
    fg::testing::ExpectRepeatsHeldBack(log, c.line, 3000, [&] {
      EXPECT_FALSE(listener.Handle("{}", TestContext(c.context, c.invoker)));
    });
  }
}

// A topic's length is its sender's choice: one of any length is read in a single pass (a
// recursive matcher once overflowed its stack at about 26,000 bytes and ended the process), the
// first place in it that reads as an accepted topic is the one taken, and an error shows the
// topic or thing cut.
TEST_F(Listener, ATopicOfAnyLengthIsReadAndShownCut) {
  const std::string huge(300000, 'n');
  struct Case {
    const char* name;
    std::string subject;
    std::string error;  // the start of it; empty: the lamp gets the event
  };
  const Case cases[] = {
      {"a thing name of 300,000 bytes", "$zanth/things/" + huge + "/shadow/update/accepted",
       "thing not in sync list - {ShadowName: " + huge.substr(0, 256)},
      {"an unparsable topic of 300,000 bytes", "$zanth/things/" + huge + "/shadow/update/documents",
       "Unparsable topic: $zanth/things/" + huge.substr(0, 256 - 14)},
      {"the lamp's topic after 300,000 bytes", huge + kUpdateAccepted, ""},
      {"the lamp's topic after a near miss", "$zanth/things/door/shadow/x" + kUpdateAccepted, ""},
      {"the lamp's topic after a near miss at the thing", "$zanth/things/door/shadowx" + kUpdateAccepted, ""},
      {"the lamp's topic after a thing of no name", "$zanth/things/" + kUpdateAccepted, ""},
      {"the lamp's topic after a thing cut by a dot", "$zanth/things/do.or/shadow/update/accepted" + kUpdateAccepted,
       ""},
      {"the lamp's topic with more after it", kUpdateAccepted + "/" + huge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = listener.Handle("{}", TestContext({{"source", kShadow}, {"subject", c.subject}}, kShadow));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message().substr(0, 512);
      auto q = Queued();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].EventSource, "LocalUpdate");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
      EXPECT_LT(r.error().Message().size(), 1024u);
      EXPECT_TRUE(Queued().empty());
    }
  }
}

TEST_F(Listener, ASubscriptionNoticeLeavesExactlyOneFullSync) {
  for (int i = 0; i < 5; ++i) manager.enqueueNewSyncEventGuaranteed("lamp", fg::components::shadowsync::kLocalUpdate, "{}");
  auto r = listener.Handle(
      "", TestContext({{"source", kSpooler}, {"subject", std::string(kSubscribedTopic)}, {"SubscribeTopic", kUpdateAccepted}},
                      kSpooler));
  ASSERT_TRUE(r) << r.error().Message();
  auto q = Queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].EventSource, "Subscribe");
  EXPECT_TRUE(q[0].ShadowAcceptedDoc.empty());
}

TEST_F(Listener, TheStatusAtStartDecidesTheFullSyncOfEveryThing) {
  struct Case {
    const char* answer;
    bool fails;       // the invocation itself fails
    bool connected;   // the query's answer, when it has one
    bool queryFails;  // the query gives an error
    bool synced;      // a "Connect" event for each thing
    bool refused;     // a status outside the known three: an ERROR line and no sync
  };
  const Case cases[] = {
      {R"({"t/a":0})", false, false, false, false, false},
      {R"({"t/a":0,"t/b":2})", false, true, false, true, false},
      {R"({"t/a":1})", false, true, false, true, false},
      {"{}", false, false, false, false, false},
      {"null", false, false, false, false, false},
      {"not json", false, false, true, true, false},
      {R"({"t/a":"1"})", false, false, true, true, false},
      {R"({"t/a":1.5})", false, false, true, true, false},
      {"", true, false, true, true, false},
      {R"({"t/a":7})", false, false, true, false, true},
      {R"({"t/a":1,"t/b":-1})", false, false, true, false, true},
      {R"({"t/a":2,"t/b":4294967298})", false, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    fg::testing::LogCapture log(fg::components::shadowsync::kDefaultLoggerName);
    client.Clear();
    client.SetAnswer([&](const fg::testing::RecordedInvoke&) -> Result<componentruntime::InvokeOutput> {
      if (c.fails) return Fail("no daemon");
      return componentruntime::InvokeOutput{.FunctionError = {}, .Payload = c.answer};
    });
    auto ctx = ipcwire::ClientContextBuilder().WithSubject(kPresenceGetTopic).WithSource(kSelf).Build();
    auto status = defaultGetConnectionStatus(client, kSpooler, ctx, 2);
    EXPECT_EQ(!status, c.queryFails);
    if (status) {
      EXPECT_EQ(*status, c.connected);
    }

    ASSERT_TRUE(listener.Before());
    listener.WaitForStartup();
    for (const char* thing : {"lamp", "door"}) {
      auto q = Queued(thing);
      EXPECT_EQ(q.size(), c.synced ? 1u : 0u) << thing;
      if (!q.empty()) {
        EXPECT_EQ(q[0].EventSource, "Connect");
      }
    }
    EXPECT_EQ(log.Contains("Refusing the cloud spooler's connection status; no full sync at start."), c.refused);
    auto calls = client.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().input.FunctionName, kSpooler);
    EXPECT_EQ(calls.back().input.InvocationType, "RequestResponse");
    EXPECT_EQ(calls.back().custom.at("subject"), "$zanth/fgc/events/presence/get");
    EXPECT_EQ(calls.back().custom.at("source"), kSelf);
  }
}

TEST(SyncList, ThingNamesComeFromTheirZrnsAndOtherZrnsEndTheProcess) {
  fg::testing::TempDir dir("fg-shadowsync");
  const std::string file = dir / "ShadowSync.json";
  ::setenv("FG_SHADOW_SYNC", file.c_str(), 1);
  auto write = [&](const std::string& text) { fg::testing::WriteFile(file, text); };

  write(R"({"Content":[{"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/lamp"},
            {"ThingZrn":"zrn:zanth-cn:ivrel:cn-north-1:150987654321:thing/a:b_c-d"},
            {"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/lamp"}]})");
  auto things = loadShadowToSync();
  EXPECT_EQ(things, (fg::components::shadowsync::Set{{"lamp", 0}, {"a:b_c-d", 0}}));

  fg::testing::LogCapture log(fg::components::shadowsync::kDefaultLoggerName);
  for (const char* bad : {R"({"Content":[{"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:policy/lamp"}]})",
                          R"({"Content":[{"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/a/../b"}]})", "{not json",
                          ""}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_THROW(loadShadowToSync(), fg::testing::FatalCalled);
  }
  EXPECT_TRUE(log.Contains("invalid ZRN to split zrn:zanth:ivrel:eu-north-1:150987654321:policy/lamp"));

  // A ZRN's length is the deployment's choice; one of any length is split or refused whole.
  const std::string huge(300000, 'n');
  write(R"({"Content":[{"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/)" + huge + R"("}]})");
  EXPECT_EQ(loadShadowToSync(), (fg::components::shadowsync::Set{{huge, 0}}));
  write(R"({"Content":[{"ThingZrn":"zrn:zanth:ivrel:eu-north-1:150987654321:thing/)" + huge + R"(/x"}]})");
  EXPECT_THROW(loadShadowToSync(), fg::testing::FatalCalled);
  ::unlink(file.c_str());
  EXPECT_THROW(loadShadowToSync(), fg::testing::FatalCalled);
  ::unsetenv("FG_SHADOW_SYNC");
}

// The entry as the daemon starts it, without the rest of its environment so that it ends after
// its proxy lines: the proxy it names is the one its connections would take, without the
// password, and one that cannot be used gets an ERROR line that says why.
TEST(Entry, NamesTheProxyItWouldUseAndSaysWhenItCannot) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> lines;  // in the output
    bool problem;
  };
  const Case cases[] = {
      {{"all_proxy=http://user:pa55word@proxy.example:3128", "ALL_PROXY=http://other.example:1"},
       {"Using proxy [http://user:xxxxx@proxy.example:3128]"}, false},
      {{"ALL_PROXY=user:pa55word@proxy.example:3128"}, {"Using proxy [http://user:xxxxx@proxy.example:3128]"}, false},
      {{"all_proxy=ftp://user:pa55word@proxy.example:21"},
       {"Using proxy [ftp://user:xxxxx@proxy.example:21]",
        "proxy URL in all_proxy cannot be used: proxy: unknown scheme: ftp"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.front());
    fg::testing::ChildOptions options;
    options.environment = c.env;
    options.environment->insert(options.environment->end(), {"PATH=/usr/bin:/bin", std::string("MY_FUNCTION_ZRN=") + kSelf});
    fg::testing::ChildProgram sysparts({"/bin/sh", "-c", "exec \"$0\" -runAs=shadowSync 5>&1 3>&- 4>&- 6>&-",
                                        std::string(FG_BIN_DIR) + "/Sysparts"},
                                       options);
    EXPECT_EQ(sysparts.Wait(std::chrono::seconds(40)), 1) << sysparts.Output();
    const std::string out = sysparts.Output();
    for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("The proxy cannot be used") != std::string::npos, c.problem) << out;
    EXPECT_NE(out.find("All environment variables need to be set"), std::string::npos) << out;
    EXPECT_EQ(out.find("pa55word"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace fg::components::shadowsync
