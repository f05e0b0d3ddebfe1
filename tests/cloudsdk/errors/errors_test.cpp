/*
 * Pins the exact text of the SDK error builders and the record that can be read back from what
 * they build. The tests build an error, compare Message() with a literal string, and then take its
 * parts out again through As, Code, MessageOf, StatusCode or RequestID. The layout expected
 * throughout is "code: message", an optional extra line set off by a tab, then "caused by: " and
 * the cause's own text. Errors without such a record answer with an empty code. The tests share no
 * state, so their order does not matter.
 */
#include "cloudsdk/errors/errors.h"

#include <gtest/gtest.h>

#include "support/peer_text.h"

namespace fg::cloudsdk::errors {
namespace {

TEST(SdkErrorText, PlainErrorIsOneLineAndHasNoCauses) {
  Error e = New("Code", "the message");
  EXPECT_EQ(e.Message(), "Code: the message");
  auto rec = As(e);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Code(), "Code");
  EXPECT_EQ(rec->Message(), "the message");
  EXPECT_FALSE(rec->OrigErr());
  EXPECT_TRUE(rec->OrigErrs().empty());
  EXPECT_EQ(e.Cause(), nullptr);
}

TEST(SdkErrorText, EmptyCodeAndMessageKeepTheColonAndBlank) { EXPECT_EQ(New("", "").Message(), ": "); }

TEST(SdkErrorText, CauseOfSeveralLinesIsPrintedAsItIs) {
  Error e = New("C", "m", Error("line one\nline two"));
  EXPECT_EQ(e.Message(), "C: m\ncaused by: line one\nline two");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "line one\nline two");
}

TEST(SdkErrorText, SprintErrorPutsTheExtraOnATabbedLine) {
  const Error cause("boom");
  // The cause goes in by pointer, and null stands for none. The next check shows that an empty
  // extra and a null cause each drop their whole line, label and tab included.
  EXPECT_EQ(SprintError("C", "m", "extra", &cause), "C: m\n\textra\ncaused by: boom");
  EXPECT_EQ(SprintError("C", "m", "", nullptr), "C: m");
}

TEST(SdkBatchError, TwoPlainCausesPrintOnTwoLinesAndBatchAsBatchedErrors) {
  Error e = NewBatchError("Batch", "several", {Error("a"), Error("b")});
  EXPECT_EQ(e.Message(), "Batch: several\ncaused by: a\nb");
  // OrigErr has room for a single cause, so two plain ones come back folded into one made-up SDK
  // error, and its OrigErrs holds the pair in order.
  auto orig = As(e)->OrigErr();
  ASSERT_TRUE(orig);
  auto batch = As(*orig);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Code(), "BatchedErrors");
  EXPECT_EQ(batch->Message(), "multiple errors occurred");
  ASSERT_EQ(batch->OrigErrs().size(), 2u);
  EXPECT_EQ(batch->OrigErrs()[0]->Message(), "a");
  EXPECT_EQ(batch->OrigErrs()[1]->Message(), "b");
}

TEST(SdkBatchError, FirstSdkCauseGivesItsCodeAndMessageToTheRest) {
  Error first = New("First", "first message");
  // Three causes go in, but the leading SDK error is lifted out to name the batch, so only "a" and
  // "b" are left in its OrigErrs.
  Error e = NewBatchError("Batch", "several", {first, Error("a"), Error("b")});
  auto orig = As(*As(e)->OrigErr());
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->Code(), "First");
  EXPECT_EQ(orig->Message(), "first message");
  ASSERT_EQ(orig->OrigErrs().size(), 2u);
  EXPECT_EQ(orig->OrigErrs()[0]->Message(), "a");
  EXPECT_EQ(orig->OrigErrs()[1]->Message(), "b");
}

TEST(SdkRequestFailure, StatusLineEndsAfterTheRequestIdLabelWhenTheIdIsEmpty) {
  Error e = NewRequestFailure(New("Code", "msg"), 500, "");
  EXPECT_EQ(e.Message(), "Code: msg\n\tstatus code: 500, request id: ");
  EXPECT_EQ(Code(e), "Code");
  EXPECT_EQ(MessageOf(e), "msg");
  EXPECT_EQ(StatusCode(e), 500);
  EXPECT_EQ(RequestID(e), "");
  // Around an error without a cause: one absent cause, not an empty list.
  auto origs = As(e)->OrigErrs();
  ASSERT_EQ(origs.size(), 1u);
  EXPECT_FALSE(origs[0].has_value());
}

TEST(SdkRequestFailure, KeepsTheWrappedCauseAndRequestId) {
  Error e = NewRequestFailure(New("Throttling", "slow down", Error("inner")), 400, "req-1");
  // The status line stands between the message and the cause. Cause() gives "inner", the cause of
  // the wrapped error, not the Throttling error itself.
  EXPECT_EQ(e.Message(), "Throttling: slow down\n\tstatus code: 400, request id: req-1\ncaused by: inner");
  EXPECT_EQ(RequestID(e), "req-1");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "inner");
}

// The request id is the peer's (a header, a reply's document): the error keeps it escaped and cut,
// in its text and in what RequestID answers.
TEST(SdkRequestFailure, KeepsAHostileRequestIdEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    Error e = NewRequestFailure(New("Code", "msg"), 400, h.text);
    EXPECT_TRUE(e.Message().starts_with("Code: msg\n\tstatus code: 400, request id: ")) << e.Message().substr(0, 100);
    EXPECT_EQ(testing::ErrorTextFault(e, 2 * kMaxPeerText, h.text), "");
    EXPECT_TRUE(RequestID(e) == CutPeerText(h.text, "request id"));  // not printed: megabytes
  }
  // CR and LF turn into the visible two-character escapes, so an id cannot start a line of its own
  // in the error text.
  EXPECT_EQ(RequestID(NewRequestFailure(New("C", "m"), 400, "a\r\nb")), "a\\r\\nb");
}

// What a peer says of its own failure is kept escaped and cut, its code and its message alike.
TEST(SdkPeerError, KeepsTheCodeAndMessageEscapedAndCut) {
  for (const auto& h : testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    Error e = NewPeerError(h.text, h.text);
    // The text carries the peer's string twice, as code and as message, each cut by itself, hence
    // a larger bound than for a request id alone.
    EXPECT_EQ(testing::ErrorTextFault(e, 3 * kMaxPeerText, h.text), "");
    EXPECT_TRUE(Code(e) == CutPeerText(h.text, "code"));  // not printed: megabytes
    EXPECT_TRUE(MessageOf(e) == CutPeerText(h.text, "message"));
  }
}

TEST(SdkUnmarshalError, ZeroBytesAddNoDumpLine) {
  Error e = NewUnmarshalError(std::nullopt, "bad", "");
  EXPECT_EQ(e.Message(), "UnmarshalError: bad");
  EXPECT_EQ(Code(e), "UnmarshalError");
}

TEST(SdkUnmarshalError, DumpsTheBytesAsCanonicalHex) {
  Error e = NewUnmarshalError(Error("eof"), "failed decoding", "hello, world\n\x01\x02\xff");
  // The input is exactly 16 bytes, one full dump line, and its last four show as dots. The dump
  // ends in its own newline, which leaves an empty line before "caused by".
  EXPECT_EQ(e.Message(),
            "UnmarshalError: failed decoding\n\t"
            "00000000  68 65 6c 6c 6f 2c 20 77  6f 72 6c 64 0a 01 02 ff  |hello, world....|\n"
            "\ncaused by: eof");
  EXPECT_EQ(As(e)->bytes, "hello, world\n\x01\x02\xff");
}

TEST(SdkUnmarshalError, DumpOfAHugeBodyIsCapped) {
  Error e = NewUnmarshalError(std::nullopt, "bad", std::string(10 << 20, 'x'));
  EXPECT_LT(e.Message().size(), 8192u);
  EXPECT_NE(e.Message().find("10485760 bytes in all"), std::string::npos);
  // Only the printed dump is capped; the record still holds all 10 << 20 = 10485760 bytes.
  EXPECT_EQ(As(e)->bytes.size(), std::size_t{10} << 20);
}

TEST(HexDump, PartialLinePadsToTheCharacterColumn) {
  EXPECT_EQ(HexDump("hello"), "00000000  68 65 6c 6c 6f                                    |hello|\n");
  // The seventeenth byte opens a second line at offset 16, printed as hex 00000010, with blanks
  // filling the hex columns it leaves unused.
  EXPECT_EQ(HexDump(std::string(17, 'a')),
            "00000000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  |aaaaaaaaaaaaaaaa|\n"
            "00000010  61                                                |a|\n");
}

TEST(SdkErrorRecord, PlainErrorsAndWrappersAreToldApart) {
  EXPECT_FALSE(As(Error("plain")));
  EXPECT_EQ(Code(Error("plain")), "");
  EXPECT_EQ(MessageOf(Error("plain")), "plain");
  // A plain wrapper answers with the SDK error it wraps.
  Error wrapped = Error::Wrap("putting events", New("InvalidSequenceTokenException", "bad token"));
  EXPECT_EQ(Code(wrapped), "InvalidSequenceTokenException");
  // An SDK error caused by another answers with its own record.
  Error outer = New("Outer", "o", New("Inner", "i"));
  EXPECT_EQ(Code(outer), "Outer");
  EXPECT_EQ(Code(*outer.Cause()), "Inner");
  // Codes and messages with any bytes survive.
  Error odd = New(std::string("a:1\0b", 5), "12:x");
  // The explicit length 5 carries the NUL into the code. A lookup that split the text at its first
  // colon would answer "a" here.
  EXPECT_EQ(Code(odd), std::string("a:1\0b", 5));
  EXPECT_EQ(MessageOf(odd), "12:x");
}

TEST(SdkErrorRecord, RetryVerdictKeepsTheRecord) {
  Error e = New("RequestError", "send request failed").WithRetry(false);
  // If the retry verdict hid the record, Code would answer "" as it does for a plain error.
  EXPECT_EQ(Code(e), "RequestError");
  EXPECT_EQ(e.ShouldRetry(), false);
}

}  // namespace
}  // namespace fg::cloudsdk::errors
