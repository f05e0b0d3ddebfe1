/*
 * Keeps log records in memory so that a test can query, count or wait for them, and turns a fatal
 * log call into an exception. A capture adds a recording appender to a logger; logging threads
 * push records into it under a mutex, and the queries read them under the same one. The exit hook
 * is swapped for one that counts and throws, so nested scopes must end in reverse order for the
 * earlier hook to come back. Two checks build on this: one bounds the lines a repeated refusal may
 * leave, the other judges how a line shows a peer's text.
 */
#include "support/log_capture.h"

#include <map>

#include <nlohmann/json.hpp>

#include "commons/fd.h"
#include "commons/quote.h"
#include "support/peer_text.h"

namespace fg::testing {

// The write's result is dropped, so a failed write is not reported to the logger.
void FdAppender::LogAppend(const logging::LogRecordT& record) {
  (void)commons::WriteAll(fd_, logging::FormatLogBytes(record));
}

using logging::LogLevel;
using logging::LogRecordT;

namespace {

// Takes off one line feed at most: "a\n\n" becomes "a\n".
std::string withoutFinalNewline(const std::string& s) {
  return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s;
}

// The atomic counter gives captures made on different threads distinct names, so several can sit
// on one logger.
std::string uniqueAppenderName() {
  static std::atomic<int> next{0};
  return "TEST_CAPTURE-" + std::to_string(next.fetch_add(1));
}

}  // namespace

void CaptureAppender::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void CaptureAppender::LogAppend(const LogRecordT& record) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  // Notified after the lock is released, so a woken waiter does not block on mu_ because of this
  // thread.
  cv_.notify_all();
}

std::vector<LogRecordT> CaptureAppender::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureAppender::Lines() const {
  std::vector<std::string> out;
  // Records() returns a copy, so the formatting runs without mu_ and does not hold up logging
  // threads.
  for (const auto& r : Records()) out.push_back(logging::FormatLogBytes(r));
  return out;
}

std::vector<std::string> CaptureAppender::Messages() const {
  std::vector<std::string> out;
  for (const auto& r : Records()) out.push_back(withoutFinalNewline(r.Message));
  return out;
}

std::vector<std::string> CaptureAppender::Messages(LogLevel level) const {
  std::vector<std::string> out;
  for (const auto& r : Records())
    if (r.Severity == level) out.push_back(withoutFinalNewline(r.Message));
  return out;
}

bool CaptureAppender::Contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_)
    if (r.Message.find(needle) != std::string::npos) return true;
  return false;
}

size_t CaptureAppender::Count(std::string_view needle) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : records_)
    if (r.Message.find(needle) != std::string::npos) ++n;
  return n;
}

std::pair<std::string, size_t> CaptureAppender::MostRepeated() const {
  std::map<std::string, size_t, std::less<>> counts;
  {
    std::lock_guard lock(mu_);
    // Cutting at the first tab drops the fields, so the same message with different fields counts
    // as one. Without a tab, find gives npos and the whole text is kept.
    for (const auto& r : records_) ++counts[withoutFinalNewline(r.Message.substr(0, r.Message.find('\t')))];
  }
  std::pair<std::string, size_t> most;
  // The map is sorted and the comparison strict, so a tie goes to the message first in order; no
  // records give an empty text and 0.
  for (auto& [message, n] : counts)
    if (n > most.second) most = {message, n};
  return most;
}

bool CaptureAppender::WaitFor(std::string_view needle, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [needle](const std::vector<LogRecordT>& records) {
        for (const auto& r : records)
          if (r.Message.find(needle) != std::string::npos) return true;
        return false;
      },
      timeout);
}

bool CaptureAppender::WaitUntil(const std::function<bool(const std::vector<LogRecordT>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must look only at the records passed in: calling a locking
  // method of this appender would deadlock.
  return cv_.wait_for(lock, timeout, [&] { return pred(records_); });
}

void CaptureAppender::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

bool CaptureAppender::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

FatalThrows::FatalThrows() : calls_(std::make_shared<std::atomic<int>>(0)) {
  // The hook holds its own share of the counter, so the count stays valid for as long as the hook
  // exists.
  previous_ = logging::SetExitHook([calls = calls_](int status) {
    calls->fetch_add(1);
    throw FatalCalled(status);
  });
}

FatalThrows::~FatalThrows() { logging::SetExitHook(std::move(previous_)); }

int FatalThrows::Calls() const { return calls_->load(); }

LogCapture::LogCapture(std::string_view loggerName, std::string appenderName)
    : logger_(logging::GetLogger(loggerName)),
      appenderName_(appenderName.empty() ? uniqueAppenderName() : std::move(appenderName)),
      appender_(std::make_shared<CaptureAppender>()) {
  auto st = logger_.AddAppender(appenderName_, appender_);
  EXPECT_TRUE(st.has_value()) << "capture of logger " << loggerName << ": " << (st ? "" : st.error().Message());
}

// Only this capture's own appender is taken out: Fatal may already have closed and removed it,
// and the name may since have been given to another appender.
LogCapture::~LogCapture() { logger_.RemoveAppender(appenderName_, appender_.get()); }

LogCapture& LoggingTest::CaptureLogger(std::string_view loggerName) {
  // Held by pointer, so references handed out earlier stay valid when the vector grows.
  captures_.push_back(std::make_unique<LogCapture>(loggerName));
  return *captures_.back();
}

size_t ExpectRepeatsHeldBack(const LogCapture& log, std::string_view needle, int times,
                             const std::function<void()>& refuse) {
  constexpr auto kWindow = std::chrono::seconds(10);
  constexpr size_t kPerWindow = 10 + 1;
  const size_t before = log.Count(needle);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) refuse();
  // The division drops the fraction: 12 s of runs give 1 + 1 = 2 windows, hence at most 2 * 11 =
  // 22 lines.
  const auto windows = static_cast<size_t>(1 + (std::chrono::steady_clock::now() - start) / kWindow);
  const size_t lines = log.Count(needle) - before;
  EXPECT_TRUE(log.Contains(needle)) << needle;
  EXPECT_LE(lines, windows * kPerWindow) << needle << ": " << lines << " lines after " << times << " repeats";
  return lines;
}

namespace {

void stringsOf(const nlohmann::json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  // Iterating an object yields its values, so key names are not collected.
  if (j.is_array() || j.is_object())
    for (const auto& v : j) stringsOf(v, out);
}

}  // namespace

std::string LogLineFault(std::string_view encoded, std::size_t max, std::string_view sent) {
  if (auto fault = UnfitText(encoded, max); !fault.empty()) return fault + " in " + commons::QuoteCut(encoded, 300, "line");
  const std::size_t tab = encoded.find("\t{");
  std::vector<std::string> texts{std::string(encoded.substr(0, tab))};
  if (tab != std::string_view::npos) {
    const auto fields = nlohmann::json::parse(encoded.substr(tab + 1), nullptr, false);
    if (fields.is_discarded()) return "fields that JSON cannot read in " + commons::QuoteCut(encoded, 300, "line");
    stringsOf(fields, texts);
  }
  // One fit string is enough. Fields are judged after decoding, so an escaped line feed before a
  // forged line counts here although the encoded line passed.
  for (const auto& t : texts)
    if (PeerTextFault(t, max, sent).empty()) return {};
  return "no " + commons::Quote(ShownHead(sent)) + " (the start of what was sent, as the cutter shows it) in " +
         commons::QuoteCut(encoded, 300, "line");
}

}  // namespace fg::testing
