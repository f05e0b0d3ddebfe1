/*
 * Checks the request body readers: the closing wrapper, the length measurement by seeking, reading
 * to the end, and the in-memory reader. Small fake readers each lack or distort one ability, such
 * as seeking or telling a length, so every helper is tried on input that cannot do what it would
 * like. The fakes signal the end of data by a read of zero bytes, without an error.
 */
#include "cloudsdk/body/body.h"

#include <gtest/gtest.h>

namespace fg::cloudsdk::body {
namespace {

// A stream that can neither seek nor tell its length.
class Stream final : public Reader {
 public:
  explicit Stream(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // At the end the remaining size is zero, so the read gives 0 and leaves the position alone.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  bool CanClose() const override { return true; }
  Status Close() override {
    closed = true;
    return Ok();
  }
  // Public so that a test can see whether closing the wrapper reached the stream.
  bool closed = false;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A seekable reader whose seeks fail from the given call on.
class FailingSeeker final : public Reader {
 public:
  explicit FailingSeeker(int okSeeks) : okSeeks_(okSeeks) {}
  Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
  bool CanSeek() const override { return true; }
  Result<std::int64_t> Seek(std::int64_t, Whence) override {
    // The counter is tested before it is lowered: starting from 1, the first seek succeeds and the
    // second fails.
    if (okSeeks_-- <= 0) return Fail("seek broke");
    return std::int64_t{0};
  }

 private:
  int okSeeks_;
};

TEST(ReaderSeekerCloser, AroundAStreamHasNoLengthAndCannotSeek) {
  auto s = std::make_shared<Stream>("abc");
  ReaderSeekerCloser w(s);
  EXPECT_FALSE(w.IsSeeker());
  EXPECT_FALSE(IsReaderSeekable(&w));
  EXPECT_FALSE(w.HasLen());
  auto len = w.GetLen();
  ASSERT_TRUE(len);
  // An unknown length is reported as -1 with no error, so callers must check for it before using
  // the number.
  EXPECT_EQ(*len, -1);
  auto pos = w.Seek(2, Whence::Start);  // not seekable: 0 and no error
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 0);
  ASSERT_TRUE(w.Close());
  EXPECT_TRUE(s->closed);
}

TEST(ReaderSeekerCloser, WithoutAReaderReadsNothingAndClosesQuietly) {
  ReaderSeekerCloser w(nullptr);
  char buf[4];
  auto n = w.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(IsReaderSeekable(&w));
}

TEST(ReaderSeekerCloser, AroundBytesKnowsTheRemainingLength) {
  auto b = NewBytesReader("0123456789");
  ASSERT_TRUE(b->Seek(4, Whence::Start));
  ReaderSeekerCloser w(b);
  EXPECT_TRUE(IsReaderSeekable(&w));
  // The length counts from the current position: 10 bytes less the 4 already skipped.
  EXPECT_EQ(*w.GetLen(), 6);
}

TEST(SeekerLen, MeasuresFromTheCurrentPositionAndLeavesItThere) {
  // A reader with no length of its own, positioned at 3 of 10 bytes.
  class Seeker final : public Reader {
   public:
    Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
    bool CanSeek() const override { return true; }
    Result<std::int64_t> Seek(std::int64_t off, Whence w) override {
      // The offset is added to the chosen origin: 0 for the start, the current position, or 10 for
      // the end.
      pos = (w == Whence::Start ? 0 : w == Whence::Current ? pos : 10) + off;
      return pos;
    }
    std::int64_t pos = 3;
  } s;
  auto n = SeekerLen(s);
  ASSERT_TRUE(n);
  // The end at 10 less the position 3 gives 7, and the position is then put back.
  EXPECT_EQ(*n, 7);
  EXPECT_EQ(s.pos, 3);
}

TEST(SeekerLen, AFailingSeekIsTheError) {
  // Failing from the first, second or third seek each gives the error, so a failure to return to
  // the old position is reported too.
  for (int okSeeks : {0, 1, 2}) {
    FailingSeeker s(okSeeks);
    auto n = SeekerLen(s);
    ASSERT_FALSE(n) << okSeeks;
    EXPECT_EQ(n.error().Message(), "seek broke");
  }
}

// A stream that tells a length, rightly or not, and hands out at most chunk bytes a read.
class TellingStream final : public Reader {
 public:
  TellingStream(std::string data, std::int64_t told, std::size_t chunk) : data_(std::move(data)), told_(told), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    // The chunk limit forces several reads even when the buffer has room for everything.
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  std::optional<std::int64_t> Len() const override { return told_; }

 private:
  std::string data_;
  std::int64_t told_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

TEST(ReadAll, ReadsToTheEndWhateverLengthTheReaderTells) {
  // Large enough that the small chunks need many reads: 300 of them at 1000 bytes each.
  const std::string big(300000, 'x');
  struct Case {
    const char* name;
    std::string data;
    std::int64_t told;
    std::size_t chunk;
  } cases[] = {
      {"told right, in one read", big, 300000, 1 << 20},
      {"told right, in small reads", big, 300000, 1000},
      {"told short", big, 1000, 7000},
      {"told long", big, 400000, 65536},
      {"told nothing left", "abc", 0, 2},
      {"empty", "", 0, 10},
  };
  for (const auto& c : cases) {
    TellingStream s(c.data, c.told, c.chunk);
    auto all = ReadAll(s);
    ASSERT_TRUE(all) << c.name;
    EXPECT_EQ(*all, c.data) << c.name;
  }
  // A reader that tells no length at all must give the same result.
  Stream plain(big);
  EXPECT_EQ(*ReadAll(plain), big);
}

TEST(BytesReader, ReadsSeeksAndReportsWhatIsLeft) {
  auto b = NewBytesReader("hello");
  char buf[3];
  EXPECT_EQ(*b->Read(buf), 3u);
  EXPECT_EQ(*b->Len(), 2);
  // One byte before the end of five is position 4, which leaves only the last letter to read.
  EXPECT_EQ(*b->Seek(-1, Whence::End), 4);
  EXPECT_EQ(*ReadAll(*b), "o");
  EXPECT_EQ(*b->Read(buf), 0u);
  // Six bytes before the end would be position -1, and a seek to before the start is refused.
  EXPECT_FALSE(b->Seek(-6, Whence::End));
}

}  // namespace
}  // namespace fg::cloudsdk::body
