// The shadow service's handler over a real document store (an SQLite file in a temporary
// directory) and a recording stand-in for the daemon's router: what each request publishes,
// where, in which order, and what it returns.
#include "components/shadowservice/handler.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base64.h"
#include "commons/thing_name.h"
#include "group/system/system_lumos.h"
#include "ipcwire/client_context.h"
#include "components/shadowservice/logger.h"
#include "components/shadowservice/operations.h"
#include "components/shadowservice/store.h"
#include "support/log_capture.h"
#include "support/peer_text.h"
#include "support/recording_lumo_client.h"
#include "support/temp_dir.h"
#include "support/fake_context.h"
#include "support/served_component.h"

namespace fg::components::shadowservice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::EndsWith;
using ::testing::Not;

constexpr const char* kSelf = "zrn:zanth:lumo:::function:FGShadowService";
constexpr const char* kRouter = "zrn:zanth:lumo:::function:FGRouter";
constexpr const char* kCaller = "zrn:zanth:lumo:eu-north-1:150987654321:function:caller:1";

struct Published {
  std::string topic;
  std::string payload;
};

// The stand-in for the daemon's router: records every invocation; accepts every event unless
// told to refuse.
class RecordingRouter {
 public:
  RecordingRouter() {
    client.SetAnswer([this](const fg::testing::RecordedInvoke&) -> Result<componentruntime::InvokeOutput> {
      if (refuse) return Fail("router refused");
      return componentruntime::InvokeOutput{};
    });
  }
  std::vector<componentruntime::InvokeInput> Invocations() const {
    std::vector<componentruntime::InvokeInput> out;
    for (const auto& c : client.Calls()) out.push_back(c.input);
    return out;
  }
  std::vector<Published> Topics() const {
    std::vector<Published> out;
    for (const auto& c : client.Calls()) {
      auto it = c.custom.find("subject");
      out.push_back({it == c.custom.end() ? "<bad context>" : it->second, c.input.Payload});
    }
    return out;
  }
  void Clear() { client.Clear(); }

  fg::testing::RecordingLumoClient client;
  bool refuse = false;
};

fg::testing::FakeContext TestContext(const std::string& subject, const std::string& invoker = kCaller) {
  ipcwire::CustomValues custom;
  if (!subject.empty()) custom.emplace("subject", subject);
  return fg::testing::FakeContext(std::move(custom), invoker, kSelf);
}

std::string topic(const std::string& thing, const std::string& rest) { return "$zanth/things/" + thing + "/shadow/" + rest; }

class UmbrelHandlerTest : public ::testing::Test {
 protected:
  // The documents, opened as the service opens them.
  static std::shared_ptr<shadowservice::BookKeeper> openStore(const std::string& path) {
    auto store = std::make_shared<shadowservice::SQLiteBookKeeper>(path);
    store->Init();
    return store;
  }

  Result<std::string> request(const std::string& subject, const std::string& payload,
                              const std::string& invoker = kCaller) {
    return umbrel.Handle(payload, TestContext(subject, invoker));
  }

  const fg::testing::TempDir dir{"fg-umbrel"};
  RecordingRouter router;
  LocalUmbrel umbrel{kSelf, kRouter, router.client, openStore(dir.path() + "/shadow.db")};
};

TEST_F(UmbrelHandlerTest, UpdatePublishesAcceptedDocumentsAndDeltaInThatOrder) {
  auto r = request(topic("lamp", "update"), R"({"state":{"desired":{"on":true}}})");
  ASSERT_TRUE(r) << r.error().Message();
  const auto sent = router.Topics();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].topic, topic("lamp", "update/accepted"));
  EXPECT_EQ(sent[1].topic, topic("lamp", "update/documents"));
  EXPECT_EQ(sent[2].topic, topic("lamp", "update/delta"));
  EXPECT_EQ(*r, sent[0].payload);
  EXPECT_THAT(sent[1].payload, HasSubstr(R"("previous":null)"));
  EXPECT_THAT(sent[2].payload, HasSubstr(R"("state":{"on":true})"));
  for (const auto& in : router.Invocations()) {
    EXPECT_EQ(in.FunctionName, kRouter);
    EXPECT_EQ(in.InvocationType, "Event");
  }
  // The publication's context names the thing, the service and the reply topic, in that order.
  EXPECT_EQ(commons::Base64Decode(router.Invocations()[0].ClientContext).value_or(""),
            R"({"custom":{"deviceId":"lamp","source":")" + std::string(kSelf) + R"(","subject":")" +
                topic("lamp", "update/accepted") + R"("}})");

  // Reported catches up with desired: no delta this time.
  router.Clear();
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"reported":{"on":true}}})"));
  EXPECT_EQ(router.Topics().size(), 2u);
}

TEST_F(UmbrelHandlerTest, ARejectCarriesTheClientTokenOfTheRequestItAnswersOnly) {
  // An accepted update with a token comes first: no later reply may carry that token.
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"desired":{"on":true}},"clientToken":"first"})"));
  struct Case {
    std::string subject, payload, token;
  } cases[] = {
      {topic("lamp", "delete"), "", ""},
      {topic("lamp", "delete"), R"({"clientToken":"del-1"})", "del-1"},
      {topic("ghost", "get"), R"({"clientToken":"get-1"})", "get-1"},
      {topic("ghost", "get"), "", ""},
      {topic("lamp", "update"), R"({"state":{},"clientToken":"upd-1","version":-1})", "upd-1"},
      {topic("lamp", "update"), R"({"state":{},"clientToken":5})", ""},
  };
  for (const auto& c : cases) {
    router.Clear();
    auto r = request(c.subject, c.payload);
    ASSERT_TRUE(r) << c.subject << ": " << r.error().Message();
    EXPECT_THAT(*r, HasSubstr(R"("code":)")) << c.subject << " " << c.payload;
    if (c.token.empty()) EXPECT_THAT(*r, Not(HasSubstr("clientToken"))) << c.subject << " " << c.payload;
    else EXPECT_THAT(*r, EndsWith(R"("clientToken":")" + c.token + R"("})")) << c.subject << " " << c.payload;
  }
}

TEST_F(UmbrelHandlerTest, RejectsArePublishedAndReturnedAsTheResult) {
  struct Case {
    std::string subject, payload, rejectTopic, code;
  } cases[] = {
      {topic("ghost", "get"), "", topic("ghost", "get/rejected"), R"("code":404)"},
      {topic("lamp", "update"), "not json", topic("lamp", "update/rejected"), R"("code":400)"},
      {topic("lamp", "update"), R"({"state":{"desired":{"a":1}},"version":7})", topic("lamp", "update/rejected"),
       R"("code":409)"},
      {topic("lamp", "delete"), "", topic("lamp", "delete/rejected"),
       R"("code":400,"message":"Current Ferngate version does not support shadow deletion yet. Please tune in to our updates.")"},
  };
  for (const auto& c : cases) {
    router.Clear();
    auto r = request(c.subject, c.payload);
    ASSERT_TRUE(r) << c.subject << ": " << r.error().Message();
    EXPECT_THAT(*r, HasSubstr(c.code)) << c.subject;
    ASSERT_EQ(router.Topics().size(), 1u) << c.subject;
    EXPECT_EQ(router.Topics()[0].topic, c.rejectTopic);
    EXPECT_EQ(router.Topics()[0].payload, *r);
  }
}

TEST_F(UmbrelHandlerTest, ABodyBeyondTheRequestBoundIsRefusedUnread) {
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"reported":{"level":3}}})"));
  // A body that would be a small document but never ends: read, it is invalid JSON (400);
  // beyond the bound it is not read at all, so neither its fault nor its token is seen.
  const std::string head = R"({"clientToken":"big","state":{"reported":{"level":4}},"pad":")";
  const std::string unended = head + std::string(kMaxRequestSize + 1 - head.size(), 'x');
  const std::string tooLarge = R"({"code":413,"message":"The payload exceeds the maximum size allowed",)";
  struct Case {
    std::string word, payload, rejectTopic;
  } cases[] = {
      {"update", unended, topic("lamp", "update/rejected")},
      {"get", unended, topic("lamp", "get/rejected")},
  };
  for (const auto& c : cases) {
    router.Clear();
    auto r = request(topic("lamp", c.word), c.payload);
    ASSERT_TRUE(r) << c.word << " " << c.payload.size() << ": " << r.error().Message();
    EXPECT_THAT(*r, HasSubstr(tooLarge)) << c.word << " " << c.payload.size();
    EXPECT_THAT(*r, Not(HasSubstr("clientToken"))) << c.word << " " << c.payload.size();
    ASSERT_EQ(router.Topics().size(), 1u) << c.word << " " << c.payload.size();
    EXPECT_EQ(router.Topics()[0].topic, c.rejectTopic);
  }

  // A body at the bound is read: white space makes it far larger than the document it leaves.
  std::string padded = R"({"clientToken":"pad","state":{"reported":{"level":5}}})";
  padded.insert(1, kMaxRequestSize - padded.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxRequestSize);
  auto accepted = request(topic("lamp", "update"), padded);
  ASSERT_TRUE(accepted);
  EXPECT_THAT(*accepted, HasSubstr(R"("version":2)"));
  auto got = request(topic("lamp", "get"), "");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"("reported":{"level":5})"));

  // Served as the daemon serves it, on one busy core, three bodies of 30 MiB are each refused with
  // the same reject within the function's time-out, while none of them ever lies whole in the
  // component's memory: its peak grows by less than 8 MiB over the three, where holding one whole
  // would take 30, and it reads only the bound's worth of each. A request within the bound is
  // still read.
  fg::testing::ServedComponent served(kSelf, kCaller, "UmbrelComponent.*", true);
  ASSERT_TRUE(served.Started()) << served.Output();
  const std::string context =
      commons::Base64Encode(R"({"custom":{"subject":")" + topic("lamp", "update") + R"("}})");
  const std::string body = head + std::string((size_t{30} << 20) - head.size(), 'x');
  const uint64_t startKb = served.ResetPeakKb();
  const uint64_t readBefore = served.BytesRead();
  for (int i = 0; i < 3; ++i) {
    auto r = served.Invoke(body, context);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_THAT(r->Payload, HasSubstr(tooLarge));
    EXPECT_THAT(r->Payload, Not(HasSubstr("clientToken")));
    EXPECT_EQ(r->FunctionError, "");
  }
  const uint64_t grownKb = served.PeakKb() - startKb;
  EXPECT_LT(grownKb, 8u * 1024) << "peak from " << startKb << " kB";
  EXPECT_LT(served.BytesRead() - readBefore, uint64_t{4} << 20);
  RecordProperty("peakGrowthKb", static_cast<int>(grownKb));
  auto read = served.Invoke(R"({"clientToken":"small","state":{"reported":{"level":6}}})", context);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_THAT(read->Payload, HasSubstr(R"("clientToken":"small")"));
  EXPECT_THAT(read->Payload, HasSubstr(R"("version":1)"));
}

// The component of the served part above: the shadow service over a store of its own on the real
// runtime, in a fresh run of this program. It runs only there.
TEST(UmbrelComponent, Serves) {
  if (!fg::testing::InServedComponent()) GTEST_SKIP() << "run by ABodyBeyondTheRequestBoundIsRefusedUnread";
  const fg::testing::TempDir dir{"fg-umbrel-served"};
  auto store = std::make_shared<shadowservice::SQLiteBookKeeper>(dir.path() + "/shadow.db");
  store->Init();
  fg::testing::ServeAsComponent(
      std::make_shared<LocalUmbrel>(kSelf, kRouter, componentruntime::NewComponentClient(), store));
}

TEST_F(UmbrelHandlerTest, GetPublishesTheDocumentAndDeleteLeavesItInPlace) {
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"reported":{"level":3}}})"));
  ASSERT_TRUE(request(topic("lamp", "delete"), "{}"));
  router.Clear();
  auto got = request(topic("lamp", "get"), "");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"("reported":{"level":3})"));
  ASSERT_EQ(router.Topics().size(), 1u);
  EXPECT_EQ(router.Topics()[0].topic, topic("lamp", "get/accepted"));
}

// A deletion handler that accepts every deletion and says which thing it was given.
class AcceptingDeletion final : public shadowservice::UmbrelDeletionHandler {
 public:
  Result<std::string> handleDelete(std::string_view thingName, std::string_view) override {
    return "deleted " + std::string(thingName);
  }
};

TEST_F(UmbrelHandlerTest, EachServiceAnswersFromTheStoreAndDeletionHandlerItWasGiven) {
  RecordingRouter otherRouter;
  LocalUmbrel other{kSelf, kRouter, otherRouter.client, openStore(dir.path() + "/other.db"),
                    std::make_shared<AcceptingDeletion>()};
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"reported":{"level":3}}})"));

  auto missing = other.Handle("", TestContext(topic("lamp", "get")));
  ASSERT_TRUE(missing);
  EXPECT_THAT(*missing, HasSubstr(R"("code":404)"));
  auto deleted = other.Handle("{}", TestContext(topic("lamp", "delete")));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, "deleted lamp");

  // The first service keeps its document and still refuses deletions.
  auto kept = request(topic("lamp", "get"), "");
  ASSERT_TRUE(kept);
  EXPECT_THAT(*kept, HasSubstr(R"("reported":{"level":3})"));
  auto refused = request(topic("lamp", "delete"), "{}");
  ASSERT_TRUE(refused);
  EXPECT_THAT(*refused, HasSubstr(R"("code":400)"));
}

TEST_F(UmbrelHandlerTest, InternalGetIsTheShadowSyncsAlone) {
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"reported":{"level":3}}})"));
  router.Clear();
  auto internal = request(topic("lamp", "fg_get"), "", std::string(group::system::kShadowSyncZrn));
  ASSERT_TRUE(internal);
  EXPECT_THAT(*internal, HasSubstr(R"("fgFlv")"));
  EXPECT_THAT(*internal, HasSubstr(R"("isDeleted":false)"));
  EXPECT_TRUE(router.Invocations().empty());

  // Its failure goes to the get reject topic.
  auto missing = request(topic("ghost", "fg_get"), "", std::string(group::system::kShadowSyncZrn));
  ASSERT_TRUE(missing);
  ASSERT_EQ(router.Topics().size(), 1u);
  EXPECT_EQ(router.Topics()[0].topic, topic("ghost", "get/rejected"));

  // Anyone else asks for a word that does not exist.
  router.Clear();
  auto other = request(topic("lamp", "fg_get"), "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "Unknown shaodw topic error: unsupported topic: " + topic("lamp", "fg_get"));
  EXPECT_TRUE(router.Invocations().empty());
}

TEST_F(UmbrelHandlerTest, RequestsThatNameNoShadowOperationAreHandlerErrors) {
  struct Case {
    std::string subject, error;
  } cases[] = {
      {"", "unable to fetch subject from input"},
      {topic("lamp", "list"), "Unknown shaodw topic error: unsupported topic: " + topic("lamp", "list")},
      {"$zanth/things/la mp/shadow/get", "Unparsable topic: $zanth/things/la mp/shadow/get"},
  };
  for (const auto& c : cases) {
    auto r = request(c.subject, "{}");
    ASSERT_FALSE(r) << c.subject;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(router.Invocations().empty());
}

TEST_F(UmbrelHandlerTest, ARefusedPublicationDoesNotChangeTheOutcome) {
  router.refuse = true;
  auto r = request(topic("lamp", "update"), R"({"state":{"desired":{"on":true}}})");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasSubstr(R"("version":1)"));
  EXPECT_EQ(router.Invocations().size(), 3u);  // one attempt each, none repeated
}

// Any function may send requests at will: thousands of refused ones leave a few lines of each
// kind, not one each.
TEST_F(UmbrelHandlerTest, RefusalsRepeatedAtWillAreHeldBackInTheLog) {
  fg::testing::LogCapture service(kDefaultLoggerName), operations("");
  ASSERT_TRUE(request(topic("lamp", "update"), R"({"state":{"desired":{"on":true}}})"));
  const struct {
    const fg::testing::LogCapture& log;
    std::string subject, payload, line;
    bool refusePublications = false;
  } cases[] = {
      {service, "", "{}", "unable to fetch subject from input"},
      {service, topic("lamp", "list"), "{}", "Unknown shaodw topic error: unsupported topic"},
      {operations, topic("lamp", "update"), "not JSON", "fail to parse update request: lamp"},
      {operations, topic("lamp", "update"), R"({"state":{},"version":9})", "Invalid version. req version: 9"},
      {operations, topic("lamp", "get"), "[]", "Failed to parse shadow document for lamp"},
      {service, topic("lamp", "get"), "", "Shadow publish error: unable to publish on topic", true},
  };
  for (const auto& c : cases) {
    router.refuse = c.refusePublications;
    fg::testing::ExpectRepeatsHeldBack(c.log, c.line, 3000, [&] { (void)request(c.subject, c.payload); });
  }
}

// A thing name or an operation of 22,000 bytes, which a device or a function chose, reaches each
// line and error cut.
TEST_F(UmbrelHandlerTest, ALongNameOrOperationReachesTheLogAndTheErrorCut) {
  fg::testing::LogCapture service(kDefaultLoggerName), operations("");
  const std::string name(22000, 'n');
  const std::string word(22000, 'w');
  const std::string longest(commons::kMaxThingNameBytes, 'n');
  const struct {
    const fg::testing::LogCapture& log;
    std::string subject, payload, line, sent;
    bool refusePublications = false;
  } cases[] = {
      {service, topic("lamp", word), "{}", "Unknown shaodw topic error: unsupported topic", topic("lamp", word)},
      {service, "$zanth/things/" + name + "/shadow", "{}", "", "$zanth/things/" + name},
      // A name beyond the cloud's bound is refused with the topic; the longest one it takes
      // reaches the operations' lines.
      {service, topic(name, "update"), "{}", "", "$zanth/things/" + name},
      {operations, topic(longest, "update"), "not JSON", "fail to parse update request: ", longest},
      {operations, topic(longest, "get"), "[]", "Failed to parse shadow document for ", longest},
      {service, topic(longest, "update"), R"({"state":{"desired":{"on":true}}})", "Shadow publish error", longest, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    router.refuse = c.refusePublications;
    c.log.appender().Clear();
    auto r = request(c.subject, c.payload);
    if (!r) {
      EXPECT_EQ(fg::testing::ErrorTextFault(r.error(), 1024, c.sent), "");
    }
    if (c.line.empty()) continue;
    std::size_t lines = 0;
    for (const auto& m : c.log.Messages()) {
      if (m.find(c.line) == std::string::npos) continue;
      ++lines;
      EXPECT_EQ(fg::testing::LogLineFault(m, 1024, c.sent), "");
    }
    EXPECT_GE(lines, 1u);
  }
}

}  // namespace
}  // namespace fg::components::shadowservice
