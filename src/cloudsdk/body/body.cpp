/*
 * Reads, seeks and measures bodies held in memory, or held by another reader behind a wrapper that
 * may be empty. The wrapper keeps no position of its own, so reading or seeking through it moves
 * the held reader for everyone who shares it. Length is asked for in order of cost: first what the
 * reader already knows, then seeking to the end and back. ReadAll uses a known length only to size
 * its first allocation and still reads until the end of the data.
 */
#include "cloudsdk/body/body.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace fg::cloudsdk::body {

Result<std::int64_t> Reader::Seek(std::int64_t, Whence) { return Fail("seek: reader cannot seek"); }

Result<std::size_t> BytesReader::Read(std::span<char> buf) {
  const auto size = static_cast<std::int64_t>(data_.size());
  // Seek may leave the position past the end, which reads as the end of the data; returning here
  // also keeps the subtraction below from going negative.
  if (pos_ >= size || buf.empty()) return std::size_t{0};
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - pos_, static_cast<std::int64_t>(buf.size())));
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

Result<std::int64_t> BytesReader::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  switch (whence) {
    case Whence::Start: base = 0; break;
    case Whence::Current: base = pos_; break;
    case Whence::End: base = static_cast<std::int64_t>(data_.size()); break;
  }
  const std::int64_t to = base + offset;
  // Only the lower bound is checked. With 10 bytes, End and -3 gives 7, while End and 5 gives 15,
  // where Read returns 0 bytes and Len gives 0. A refused seek leaves the position unchanged.
  if (to < 0) return Fail("seek: negative position");
  pos_ = to;
  return pos_;
}

std::optional<std::int64_t> BytesReader::Len() const {
  const auto size = static_cast<std::int64_t>(data_.size());
  return pos_ >= size ? 0 : size - pos_;
}

std::shared_ptr<BytesReader> NewBytesReader(std::string bytes) {
  return std::make_shared<BytesReader>(std::move(bytes));
}

Result<std::size_t> ReaderSeekerCloser::Read(std::span<char> buf) {
  if (!r_) return std::size_t{0};
  return r_->Read(buf);
}

Result<std::int64_t> ReaderSeekerCloser::Seek(std::int64_t offset, Whence whence) {
  if (!IsSeeker()) return std::int64_t{0};
  return r_->Seek(offset, whence);
}

Status ReaderSeekerCloser::Close() {
  if (!r_ || !r_->CanClose()) return Ok();
  return r_->Close();
}

std::optional<std::int64_t> ReaderSeekerCloser::Len() const { return HasLen(); }

std::optional<std::int64_t> ReaderSeekerCloser::HasLen() const {
  if (!r_) return std::nullopt;
  return r_->Len();
}

namespace {

Result<std::int64_t> RemainingBySeeking(Reader& r) {
  auto cur = r.Seek(0, Whence::Current);
  if (!cur) return Fail(cur.error());
  auto end = r.Seek(0, Whence::End);
  if (!end) return Fail(end.error());
  auto back = r.Seek(*cur, Whence::Start);
  if (!back) return Fail(back.error());
  return *end - *cur;
}

}  // namespace

Result<std::int64_t> ReaderSeekerCloser::GetLen() {
  // A known length of 0 counts as an answer, so an exhausted reader gives 0 and not -1.
  if (auto n = HasLen()) return *n;
  if (IsSeeker()) return RemainingBySeeking(*r_);
  return std::int64_t{-1};
}

bool IsReaderSeekable(const Reader* r) {
  if (!r) return false;
  if (auto* w = dynamic_cast<const ReaderSeekerCloser*>(r)) return w->IsSeeker();
  return r->CanSeek();
}

Result<std::int64_t> SeekerLen(Reader& r) {
  // The wrapper must be caught first: over a reader that cannot seek, its Seek gives 0 without an
  // error, so measuring by seeking would report 0 instead of -1.
  if (auto* w = dynamic_cast<ReaderSeekerCloser*>(&r)) return w->GetLen();
  return RemainingBySeeking(r);
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  // A reader that knows its length is read in place into one allocation: a request body of a
  // megabyte read through a small buffer into a growing string was copied about three times,
  // each growth on freshly mapped pages.
  if (auto len = r.Len(); len && *len > 0) {
    const auto want = static_cast<std::size_t>(*len);
    bool full = false;
    std::optional<Error> failed;
    // Read straight into the string's own buffer, which is never filled with zeros first.
    out.resize_and_overwrite(want, [&](char* p, std::size_t n) {
      std::size_t used = 0;
      while (used < n) {
        auto got = r.Read(std::span<char>(p + used, n - used));
        if (!got) {
          // The callback can return only a length, so the error is carried out through this
          // variable.
          failed = got.error();
          break;
        }
        if (*got == 0) break;
        used += *got;
      }
      full = used == n;
      // This becomes the string's size, so a reader that ends early leaves just the bytes it
      // delivered.
      return used;
    });
    if (failed) return Fail(*failed);
    // Falling short means the end was already seen. A full buffer does not prove it, so the loop
    // below reads on until it gets 0 bytes.
    if (!full) return out;
  }
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace fg::cloudsdk::body
