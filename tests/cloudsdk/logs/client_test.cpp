/*
 * Drives the logs client through its whole handler chain with only the sending replaced. A test
 * queues replies in the fixture, passes the fake transport as a request option to each call, then
 * checks both the decoded result and what was recorded as sent. Replies are taken in queue order,
 * one per request, so the order of calls in a test must match the order in which it queued them.
 * The cases cover how a request is set up and serialised, input validation, error decoding,
 * dropped reply bodies, and paging with its ways of stopping.
 */
#include "cloudsdk/logs/client.h"

#include <deque>

#include <gtest/gtest.h>

#include "cloudsdk/body/body.h"
#include "cloudsdk/corehandlers/corehandlers.h"
#include "cloudsdk/defaults/defaults.h"
#include "cloudsdk/errors/errors.h"
#include "cloudsdk/logs/errors.h"
#include "cloudsdk/protocol/jsonrpc.h"

namespace fg::cloudsdk::logs {
namespace {

// A client whose requests go nowhere: each request's Send list is replaced (through a request
// option) by a handler that records the request and answers with the next scripted reply.
class LogClient : public ::testing::Test {
 protected:
  struct Reply {
    int status;
    std::string body;
    request::Header header;
  };
  // What one request held at the moment of sending, copied out as strings so that tests can check
  // it after the request itself is gone.
  struct Seen {
    std::string target;
    std::string contentType;
    std::string body;
  };

  LogClient() {
    request::Handlers handlers = defaults::Handlers();
    // Added on top of the default handlers so that an incomplete input is refused before the Send
    // list runs; AnInvalidInputFailsBeforeAnythingIsSent relies on it.
    handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
    config::Config cfg = defaults::Config();
    cfg.Region = "demo-1";
    // With no retries a call sends one request per page and takes one scripted reply for it. A
    // retry would use up the reply meant for the next call and be recorded as an extra request.
    cfg.MaxRetries = 0;
    // The signing handler does nothing, so no credentials are needed, but it keeps a name that the
    // identity test looks for at the end of the Sign list.
    client_ = Skylogs::NewClient(std::move(cfg), std::move(handlers), "zanth", "https://logs.demo-1.example", "demo-1",
                                 "logs", request::NamedHandler{"v4.SignRequestHandler", [](request::Request&) {}});
  }

  // The returned option captures the fixture and changes only the request it is applied to, so
  // every call that sends has to be given it. Clearing the list first matters: a handler merely
  // appended would run after the default sending ones.
  request::Option fakeTransport() {
    return [this](request::Request& r) {
      r.Handlers.Send.Clear();
      r.Handlers.Send.PushBackNamed({"test.Send", [this](request::Request& req) {
                                       auto body = req.BodyBytes();
                                       seen_.push_back({req.HTTPRequest->Header.Get("X-Zth-Target"),
                                                        req.HTTPRequest->Header.Get("Content-Type"),
                                                        body.value_or("<unreadable>")});
                                       // An empty script answers 200 with an empty JSON object, so
                                       // a test that cares only about the request need not queue
                                       // anything. The front reply is copied before it is popped.
                                       Reply next = replies_.empty() ? Reply{200, "{}", {}} : replies_.front();
                                       if (!replies_.empty()) replies_.pop_front();
                                       auto resp = std::make_shared<request::HTTPResponse>();
                                       resp->StatusCode = next.status;
                                       resp->Header = next.header;
                                       resp->Body = body::NewBytesReader(next.body);
                                       req.HTTPResponse = resp;
                                     }});
    };
  }

  std::unique_ptr<Skylogs> client_;
  std::deque<Reply> replies_;
  std::vector<Seen> seen_;
};

TEST_F(LogClient, TheInterfaceHas140MethodsOver42Operations) { EXPECT_EQ(SkylogsAPIMethodCount(), 140); }

TEST_F(LogClient, ARequestCarriesTheServicesIdentityAndHandlers) {
  // The request is built but never sent, so a null input and no fake transport are enough here.
  // Checking the last name in each list shows what the client added after the defaults.
  auto p = client_->PutLogEventsRequest(nullptr);
  auto& r = *p.Request;
  EXPECT_EQ(r.ClientInfo.ServiceID, "Skylog Logs");
  EXPECT_EQ(r.ClientInfo.Endpoint, "https://logs.demo-1.example");
  EXPECT_EQ(r.Operation->Name, "PutLogEvents");
  EXPECT_EQ(r.Operation->HTTPMethod, "POST");
  EXPECT_EQ(r.Operation->HTTPPath, "/");
  EXPECT_EQ(r.Handlers.Sign.Names().back(), "v4.SignRequestHandler");
  EXPECT_EQ(r.Handlers.Build.Names().back(), "zanthsdk.jsonrpc.Build");
  EXPECT_EQ(r.Handlers.Unmarshal.Names().back(), "zanthsdk.jsonrpc.Unmarshal");
  EXPECT_EQ(r.Handlers.UnmarshalMeta.Names().back(), "zanthsdk.jsonrpc.UnmarshalMeta");
  EXPECT_EQ(r.Handlers.UnmarshalError.Names().back(), "zanthsdk.protocol.UnmarshalError");

  // This operation has no output to decode, so its Unmarshal list ends with the handler that
  // discards the body instead of the JSON one.
  auto dropped = client_->CreateLogGroupRequest(nullptr);
  EXPECT_EQ(dropped.Request->Handlers.Unmarshal.Names().back(), "zanthsdk.shared.UnmarshalDiscardBody");
  auto paged = client_->GetLogEventsRequest(nullptr);
  ASSERT_TRUE(paged.Request->Operation->Paginator.has_value());
  EXPECT_EQ(paged.Request->Operation->Paginator->OutputTokens, std::vector<std::string>{"nextForwardToken"});
  EXPECT_FALSE(dropped.Request->Operation->Paginator.has_value());
}

TEST_F(LogClient, PutLogEventsSendsItsDocumentAndReadsTheNextToken) {
  replies_.push_back({200, R"({"nextSequenceToken":"tok-2"})", {}});
  PutLogEventsInput in;
  in.SetLogGroupName("/zanth/ferngate/g").SetLogStreamName("s").SetLogEvents({InputLogEvent().SetMessage("a<b").SetTimestamp(7)});
  auto out = client_->PutLogEventsWithContext(std::stop_token(), in, {fakeTransport()});
  ASSERT_FALSE(out.Err.has_value()) << out.Err->Message();
  EXPECT_EQ(out.Output->NextSequenceToken, "tok-2");
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].target, "Logs_20140328.PutLogEvents");
  EXPECT_EQ(seen_[0].contentType, "application/x-zth-json-1.1");
  // The body is compared byte for byte: members come in a fixed order that differs from the order
  // of the setter calls, and the "<" is sent as it is, not as a Unicode escape.
  EXPECT_EQ(seen_[0].body,
            R"({"logEvents":[{"message":"a<b","timestamp":7}],"logGroupName":"/zanth/ferngate/g","logStreamName":"s"})");
}

TEST_F(LogClient, AnInvalidInputFailsBeforeAnythingIsSent) {
  auto out = client_->PutLogEventsWithContext(std::stop_token(), PutLogEventsInput(), {fakeTransport()});
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_EQ(errors::Code(*out.Err), "InvalidParameter");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // empty input lacks the group name, the stream name and the events, which makes three errors.
  EXPECT_EQ(out.Err->Message().rfind("InvalidParameter: 3 validation error(s) found.\n", 0), 0u);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(LogClient, ErrorRepliesBecomeTypedErrorsOrRequestFailures) {
  request::Header h;
  h.Set("X-Zthn-Requestid", "rid-9");
  // One reply for each of the four calls below, in order: a typed error with a namespace prefix
  // and a request id, a typed error without either, a code outside the table, and JSON that breaks
  // off.
  replies_.push_back({400, R"({"__type":"x#InvalidSequenceTokenException","message":"m","expectedSequenceToken":"t9"})", h});
  replies_.push_back({400, R"({"__type":"ResourceAlreadyExistsException","message":"exists"})", {}});
  replies_.push_back({400, "{\"__type\":\"ns#Odd:part\",\"message\":\"m\"}", {}});
  replies_.push_back({400, "{\"__type\":", {}});

  PutLogEventsInput in;
  in.SetLogGroupName("g").SetLogStreamName("s").SetLogEvents({InputLogEvent().SetMessage("m").SetTimestamp(1)});
  auto put = client_->PutLogEventsWithContext(std::stop_token(), in, {fakeTransport()});
  ASSERT_TRUE(put.Err.has_value());
  EXPECT_EQ(errors::Code(*put.Err), "InvalidSequenceTokenException");
  EXPECT_EQ(errors::RequestID(*put.Err), "rid-9");
  EXPECT_EQ(ErrorShape<InvalidSequenceTokenException>(*put.Err)->ExpectedSequenceToken, "t9");

  auto group = client_->CreateLogGroupWithContext(std::stop_token(), CreateLogGroupInput().SetLogGroupName("g"),
                                                  {fakeTransport()});
  ASSERT_TRUE(group.Err.has_value());
  EXPECT_EQ(errors::Code(*group.Err), "ResourceAlreadyExistsException");

  auto odd = client_->CreateLogGroupWithContext(std::stop_token(), CreateLogGroupInput().SetLogGroupName("g"),
                                                {fakeTransport()});
  ASSERT_TRUE(odd.Err.has_value());
  // Only the part up to the "#" is removed; the colon and what follows it stay in the code.
  EXPECT_EQ(errors::Code(*odd.Err), "Odd:part");

  auto broken = client_->CreateLogGroupWithContext(std::stop_token(), CreateLogGroupInput().SetLogGroupName("g"),
                                                   {fakeTransport()});
  ASSERT_TRUE(broken.Err.has_value());
  EXPECT_EQ(errors::Code(*broken.Err), "SerializationError");
  // The HTTP status survives even when the body could not be decoded.
  EXPECT_EQ(errors::StatusCode(*broken.Err), 400);
}

TEST_F(LogClient, AnOperationWithoutOutputDropsTheReplyBody) {
  replies_.push_back({200, R"({"unexpected":[1,2,3]})", {}});
  auto out = client_->CreateLogStreamWithContext(
      std::stop_token(), CreateLogStreamInput().SetLogGroupName("g").SetLogStreamName("s"), {fakeTransport()});
  EXPECT_FALSE(out.Err.has_value());
  // The output object exists although nothing was read into it, and prints as an empty structure.
  EXPECT_EQ(out.Output->String(), "{\n\n}");
  EXPECT_EQ(seen_.at(0).body, R"({"logGroupName":"g","logStreamName":"s"})");
}

TEST_F(LogClient, PagesFollowTheTokenUntilItRepeatsAndLeaveTheInputAlone) {
  replies_.push_back({200, R"({"events":[{"message":"1"}],"nextForwardToken":"f1"})", {}});
  replies_.push_back({200, R"({"events":[{"message":"2"}],"nextForwardToken":"f2"})", {}});
  // Repeating the token that was just sent is what ends the paging. The requests carry start, f1
  // and f2; the third reply returns f2 again, so its page is reported as the last.
  replies_.push_back({200, R"({"events":[],"nextForwardToken":"f2"})", {}});
  GetLogEventsInput in;
  in.SetLogGroupName("g").SetLogStreamName("s").SetNextToken("start");
  std::vector<std::pair<size_t, bool>> pages;
  auto st = client_->GetLogEventsPagesWithContext(
      std::stop_token(), in,
      [&](const GetLogEventsOutput& page, bool last) {
        pages.emplace_back(page.Events ? page.Events->size() : 0, last);
        return true;
      },
      {fakeTransport()});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(pages, (std::vector<std::pair<size_t, bool>>{{1, false}, {1, false}, {0, true}}));
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_NE(seen_[0].body.find(R"("nextToken":"start")"), std::string::npos);
  EXPECT_NE(seen_[1].body.find(R"("nextToken":"f1")"), std::string::npos);
  EXPECT_NE(seen_[2].body.find(R"("nextToken":"f2")"), std::string::npos);
  // The caller's input still holds its own token, so the paging advanced on a copy.
  EXPECT_EQ(in.NextToken, "start");

  // Cleared so that the count below covers only the second paged call.
  seen_.clear();
  replies_.push_back({200, R"({"logStreams":[],"nextToken":"n1"})", {}});
  int calls = 0;
  // The callback returns false on its first call, since 1 < 0 does not hold, and that stops the
  // paging without an error although the token n1 offers another page. Had it gone on, the empty
  // script would have answered and a second request would be recorded.
  st = client_->DescribeLogStreamsPagesWithContext(
      std::stop_token(), DescribeLogStreamsInput().SetLogGroupName("g"),
      [&](const DescribeLogStreamsOutput&, bool) { return ++calls < 0; }, {fakeTransport()});
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_.size(), 1u);
}

TEST_F(LogClient, APagedCallStopsAtTheFirstFailingPage) {
  replies_.push_back({200, R"({"logGroups":[],"nextToken":"n1"})", {}});
  replies_.push_back({400, R"({"__type":"ResourceNotFoundException"})", {}});
  int calls = 0;
  // This callback always asks for more, so only the failed second reply can end the paging. It is
  // called once because a failing page is returned as the error and not handed to it.
  auto st = client_->DescribeLogGroupsPagesWithContext(
      std::stop_token(), DescribeLogGroupsInput(), [&](const DescribeLogGroupsOutput&, bool) { return ++calls > 0; },
      {fakeTransport()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(errors::Code(st.error()), "ResourceNotFoundException");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_.at(0).body, "{}");
}

}  // namespace
}  // namespace fg::cloudsdk::logs
