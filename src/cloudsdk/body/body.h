#pragma once
// Readers of request and reply bodies: the one interface a body is read, sought and closed
// through, an in-memory reader over bytes, and the wrapper that reports whether the reader it
// holds can seek and how long it is.
//
// A reader is used by one thread at a time unless it says otherwise.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commons/error.h"

namespace fg::cloudsdk::body {

enum class Whence { Start, Current, End };

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 bytes (with a non-empty buffer) is the end of the data.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Whether Seek works; a stream that cannot seek answers false and its Seek fails.
  virtual bool CanSeek() const { return false; }
  // The new position from the start.
  virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence);
  // Whether Close does anything (a stream that owns a resource).
  virtual bool CanClose() const { return false; }
  virtual Status Close() { return Ok(); }
  // The remaining length when the reader knows it without seeking; none otherwise.
  virtual std::optional<std::int64_t> Len() const { return std::nullopt; }
};

// A seekable reader over bytes it owns.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string bytes) : data_(std::move(bytes)) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  bool CanSeek() const override { return true; }
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  std::optional<std::int64_t> Len() const override;
  const std::string& Bytes() const { return data_; }
  std::int64_t Position() const { return pos_; }

 private:
  std::string data_;
  std::int64_t pos_ = 0;
};

std::shared_ptr<BytesReader> NewBytesReader(std::string bytes);

// The SDK's reader wrapper (ReaderSeekerCloser): holds one reader, possibly none, and forwards
// to it what it can do. Read of no reader gives the end; Seek of a reader that cannot seek
// gives 0 and no error; Close of a reader that cannot close does nothing.
class ReaderSeekerCloser final : public Reader {
 public:
  explicit ReaderSeekerCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  // Seekable exactly when the held reader is (IsSeeker).
  bool CanSeek() const override { return IsSeeker(); }
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override;
  bool CanClose() const override { return r_ && r_->CanClose(); }
  Status Close() override;
  std::optional<std::int64_t> Len() const override;

  bool IsSeeker() const { return r_ && r_->CanSeek(); }
  // The held reader's length when it knows one (HasLen).
  std::optional<std::int64_t> HasLen() const;
  // HasLen's length; else the remaining length by seeking; else -1.
  Result<std::int64_t> GetLen();
  const std::shared_ptr<Reader>& Held() const { return r_; }

 private:
  std::shared_ptr<Reader> r_;
};

// Whether the reader can seek: for the wrapper, whether the reader it holds can.
bool IsReaderSeekable(const Reader* r);
// The remaining length of a seekable reader: the wrapper's GetLen; otherwise seek to the end
// and back (the position is left where it was; on a failure, where the failing step left it).
Result<std::int64_t> SeekerLen(Reader& r);
// Everything left in the reader.
Result<std::string> ReadAll(Reader& r);

}  // namespace fg::cloudsdk::body
