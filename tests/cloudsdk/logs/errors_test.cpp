#include "cloudsdk/logs/errors.h"

#include <gtest/gtest.h>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/jsonrpc.h"
#include "cloudsdk/protocol/sdkerror.h"
#include "support/peer_text.h"

namespace fg::cloudsdk::logs {
namespace {

using protocol::ResponseMetadata;
using errors::Code;
using protocol::ErrorOfReply;
using protocol::jsonrpc::UnmarshalTypedError;

Error replyError(std::string_view body, int status = 400) {
  UnmarshalTypedError reader(&ExceptionConstructors());
  return ErrorOfReply(reader, body, ResponseMetadata{status, "req-1"});
}

TEST(LogErrors, AnErrorReplyOfTheTableBecomesItsShape) {
  struct Case {
    std::string_view body;
    std::string_view code;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"__type":"InvalidSequenceTokenException","message":"bad token","expectedSequenceToken":"49"})",
       "InvalidSequenceTokenException",
       "InvalidSequenceTokenException: bad token\n{\n  RespMetadata: {\n    StatusCode: 400,\n"
       "    RequestID: \"req-1\"\n  },\n  ExpectedSequenceToken: \"49\",\n  Message_: \"bad token\"\n}"},
      {R"({"__type":"ns.logs#InvalidSequenceTokenException","Message":"bad token","expectedSequenceToken":"49"})",
       "InvalidSequenceTokenException",
       "InvalidSequenceTokenException: bad token\n{\n  RespMetadata: {\n    StatusCode: 400,\n"
       "    RequestID: \"req-1\"\n  },\n  ExpectedSequenceToken: \"49\",\n  Message_: \"bad token\"\n}"},
      {R"({"__type":"ResourceNotFoundException"})", "ResourceNotFoundException", "ResourceNotFoundException: "},
      {R"({"__type":"ResourceAlreadyExistsException","MESSAGE":"exists"})", "ResourceAlreadyExistsException",
       "ResourceAlreadyExistsException: exists"},
      {R"({"__type":"MalformedQueryException","message":"m","queryCompileError":{"location":{"endCharOffset":3}}})",
       "MalformedQueryException",
       "MalformedQueryException: m\n{\n  RespMetadata: {\n    StatusCode: 400,\n    RequestID: \"req-1\"\n  },\n"
       "  Message_: \"m\",\n  QueryCompileError: {\n    Location: {\n      EndCharOffset: 3\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    Error e = replyError(c.body);
    EXPECT_EQ(Code(e), c.code);
    EXPECT_EQ(e.Message(), c.text);
    EXPECT_EQ(errors::StatusCode(e), 400);
    EXPECT_EQ(errors::RequestID(e), "req-1");
  }
}

// What an error reply says (its code, its message, the fields of a typed error) and its request id
// reach the error escaped and cut, whether the code is in the table or not. Each text is kept to
// sixteen times the cut, which shows the cut as well as megabytes do at a cost a sanitizer build
// bears on a busy machine (every body is parsed twice).
TEST(LogErrors, HostileTextsReachTheErrorEscapedAndCut) {
  UnmarshalTypedError reader(&ExceptionConstructors());
  for (auto h : testing::HostileTexts()) {
    h.text.resize(std::min(h.text.size(), 16 * errors::kMaxPeerText));
    const std::string text = testing::JsonStringOf(h.text);
    // Each body with the code it says.
    const std::pair<std::string, std::string> bodies[] = {
        {R"({"__type":)" + text + R"(,"message":)" + text + "}", testing::Decoded(h.text)},
        {R"({"__type":"ResourceNotFoundException","message":)" + text + "}", "ResourceNotFoundException"},
        {R"({"__type":"InvalidSequenceTokenException","message":)" + text + R"(,"expectedSequenceToken":)" + text + "}",
         "InvalidSequenceTokenException"},
    };
    for (const auto& [body, code] : bodies) {
      SCOPED_TRACE(h.name + " in " + body.substr(0, 40));
      Error e = ErrorOfReply(reader, body, ResponseMetadata{400, h.text});
      EXPECT_EQ(testing::ErrorTextFault(e, 4 * errors::kMaxPeerText, h.text), "");
      EXPECT_EQ(testing::PeerTextFault(Code(e), errors::kMaxPeerText + 64, code), "");
      // Every body says its message; the request id comes raw from a header.
      EXPECT_EQ(testing::PeerTextFault(errors::MessageOf(e), errors::kMaxPeerText + 64, testing::Decoded(h.text)), "");
      EXPECT_EQ(testing::PeerTextFault(errors::RequestID(e), errors::kMaxPeerText + 64, h.text), "");
    }
  }
}

TEST(LogErrors, TheShapeOfATypedErrorIsReadBackFromTheError) {
  Error e = replyError(R"({"__type":"x#InvalidSequenceTokenException","message":"bad","expectedSequenceToken":"49"})");
  auto shape = ErrorShape<InvalidSequenceTokenException>(e);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->ExpectedSequenceToken, "49");
  EXPECT_EQ(shape->Message(), "bad");
  EXPECT_EQ(shape->StatusCode(), 400);
  EXPECT_EQ(shape->RequestID(), "req-1");
  EXPECT_FALSE(ErrorShape<DataAlreadyAcceptedException>(e).has_value());
  EXPECT_FALSE(ErrorShape<InvalidSequenceTokenException>(replyError(R"({"__type":"Throttling"})")).has_value());
}

TEST(LogErrors, ACodeOutsideTheTableIsARequestFailureWithThatCode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"__type":"Throttling","message":"slow down"})", "Throttling"},
      {R"({"__type":"ns#Throttling","message":"slow down"})", "Throttling"},
      // Only the part before the first "#" is cut off; what follows stays the code.
      {R"({"__type":"a#b#ServiceUnavailable:http://x/y"})", "b#ServiceUnavailable:http://x/y"},
      {R"({"message":"no type"})", ""},
  };
  for (const auto& [body, code] : cases) {
    Error e = replyError(body, 503);
    EXPECT_EQ(Code(e), code) << body;
    EXPECT_EQ(errors::StatusCode(e), 503) << body;
    EXPECT_EQ(errors::RequestID(e), "req-1") << body;
  }
}

// What a hostile or broken service might answer; each ends in a typed error, never a crash.
TEST(LogErrors, HostileErrorRepliesEndInSerializationErrors) {
  constexpr std::size_t kHugeMessage = std::size_t{2} << 20;  // hundreds of times the cut
  const std::string huge = std::string(R"({"__type":"InvalidParameterException","message":")") +
                           std::string(kHugeMessage, 'x') + "\"}";
  const std::string truncated = huge.substr(0, huge.size() / 2);
  const std::string_view cases[] = {
      "",
      "{",
      R"({"__type":"InvalidSequenceTokenException","message":"m","expectedSequenceToken":)",
      truncated,
      "<html>502 Bad Gateway</html>",
      "[1,2,3]",
      R"({"__type":42})",
      R"({"__type":"InvalidSequenceTokenException","expectedSequenceToken":{"a":1}})",
      R"({"__type":"MalformedQueryException","queryCompileError":"text"})",
      std::string_view("\xff\xfe{\x00}", 5),
  };
  for (std::string_view body : cases) {
    Error e = replyError(body, 500);
    EXPECT_EQ(Code(e), "SerializationError") << body.substr(0, 80);
    EXPECT_EQ(errors::StatusCode(e), 500);
    EXPECT_EQ(e.Message().rfind("SerializationError: failed to unmarshal response error", 0), 0u) << e.Message();
  }
  // A 2 MiB message is read whole into the shape; the error's text holds its start.
  Error big = replyError(huge);
  EXPECT_EQ(Code(big), "InvalidParameterException");
  EXPECT_TRUE(big.Message() ==
              "InvalidParameterException: " + std::string(errors::kMaxPeerText, 'x') + "\n[message cut at 4096 bytes]")
      << big.Message().size() << " bytes";
  auto bigShape = ErrorShape<InvalidParameterException>(big);
  ASSERT_TRUE(bigShape.has_value());
  EXPECT_EQ(bigShape->Message().size(), kHugeMessage);
  // Invalid UTF-8 inside a string reads as U+FFFD.
  Error utf = replyError("{\"__type\":\"ResourceNotFoundException\",\"message\":\"a\xff" "b\"}");
  EXPECT_EQ(utf.Message(), "ResourceNotFoundException: a\xEF\xBF\xBD" "b");
}

// A number beyond a double where the reply's shape has no member is passed over like any
// member the shape lacks.
TEST(LogErrors, HugeNumbersOutsideTheShapeDoNotFailTheReply) {
  PutLogEventsOutput out;
  auto st = protocol::jsonrpc::Unmarshal(PutLogEventsOutput::Shape(), &out,
                                         R"({"logStreams":[{"storedBytes":1e400}],"nextSequenceToken":"t2"})",
                                         ResponseMetadata{200, "r"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out.NextSequenceToken, "t2");
}

TEST(LogErrors, HostileSuccessRepliesEndInSerializationErrors) {
  // More streams than a 16-bit count holds.
  constexpr std::size_t kManyStreams = (1u << 16) + 1;
  std::string many = R"({"logStreams":[)";
  for (std::size_t i = 0; i < kManyStreams; ++i) {
    many += std::string(i ? "," : "") + R"({"logStreamName":"s","storedBytes":1})";
  }
  many += "]}";
  const std::string_view cases[] = {
      R"({"logStreams":[{"logStreamName":"s"},)",
      R"({"logStreams":{"logStreamName":"s"}})",
      R"({"logStreams":[{"logStreamName":5}]})",
      R"({"logStreams":[{"creationTime":"yesterday"}]})",
      R"({"logStreams":[{"creationTime":1e400}]})",
      R"({"nextToken":["x"]})",
      "\"just a string\"",
  };
  for (std::string_view body : cases) {
    DescribeLogStreamsOutput out;
    auto st = protocol::jsonrpc::Unmarshal(DescribeLogStreamsOutput::Shape(), &out, body, ResponseMetadata{200, "r"});
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(Code(st.error()), "SerializationError") << body;
    EXPECT_EQ(st.error().Message().rfind("SerializationError: failed decoding JSON RPC response", 0), 0u);
  }
  DescribeLogStreamsOutput out;
  auto st = protocol::jsonrpc::Unmarshal(DescribeLogStreamsOutput::Shape(), &out, many, ResponseMetadata{200, "r"});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(out.LogStreams->size(), kManyStreams);
  DescribeLogStreamsOutput utf;
  ASSERT_TRUE(protocol::jsonrpc::Unmarshal(DescribeLogStreamsOutput::Shape(), &utf,
                                           "{\"nextToken\":\"\xc3\x28\"}", ResponseMetadata{200, "r"})
                  .has_value());
  EXPECT_EQ(utf.NextToken, "\xEF\xBF\xBD(");
}

}  // namespace
}  // namespace fg::cloudsdk::logs
