/*
 * Runs whole-file and multi-part downloads over HTTPS against a fake host and checks the file left
 * on disk, the requests made and the wording of errors. A test puts content on the host, queues
 * scripted replies that are used up in order, one per request, and then calls the download. The
 * multi-part tests share one on-disk layout: a partial file holds the full content length plus an
 * 8-byte little-endian trailer with the offset of the next part, and a finished file holds the
 * content alone. Error checks search for the URL's signature, which must not show. The last test
 * kills a child process in mid-download and resumes its file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/transfer/transfer.h"
#include "fakes/artifact_host.h"
#include "fakes/test_ca.h"
#include "httpclient/httpclient.h"
#include "commons/url.h"
#include "support/child_program.h"
#include "support/peer_text.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/scoped_env.h"
#include "support/secret_urls.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/bytes.h"

namespace fg::deployment::transfer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fakes::ArtifactFault;
using fakes::ScriptedReply;
using fg::testing::ReadFile;
using fg::testing::TempDir;
using fg::testing::WriteFile;

// Has to equal the signature the fake host puts in its URLs; otherwise the searches for it in
// error messages would pass without testing anything.
constexpr const char* kSignature = "c2VjcmV0LXNpZ25hdHVyZQ";
// Takes the place of a URL's query in messages, and is added even when the URL had no query.
constexpr const char* kRedacted = "<REDACTED QUERY STRINGS>";

// Reads the offset of the next part from a partial file whose content is length bytes long. The
// bytes are little-endian, so the loop starts at the highest: 20480 is 0x5000, stored as 00 50 and
// six zeros, and v goes from 0 to 0x50 to 0x5000.
uint64_t trailerOf(const std::string& path, uint64_t length) {
  std::string data = ReadFile(path);
  // A file of another size has no trailer, a finished one included. All ones can't be mistaken for
  // an offset the tests expect.
  if (data.size() != length + 8) return ~0ull;
  uint64_t v = 0;
  // The cast stops a byte of 0x80 or more from being sign-extended over the bits already gathered.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[length + i]);
  return v;
}

// Throws on a bad TLS setup because it returns a value and also runs in a member initializer,
// where gtest's fatal assertions can't be used.
std::shared_ptr<const httpclient::HttpClient> clientTrusting(const fakes::TestCa& ca) {
  auto tls = httpclient::NewTlsConfig({.caFile = ca.CaFile()});
  if (!tls) throw std::runtime_error(tls.error().Message());
  return httpclient::GenerateHttpClient(*tls, 0s);
}

// Lists the Range headers in the order of the requests. Passing the call count taken before a step
// as from leaves just that step's ranges.
std::vector<std::string> rangesOf(const std::vector<fakes::ArtifactCall>& calls, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].range);
  return out;
}

// Each test gets its own directory, CA, host and client, so calls and queued replies don't carry
// over from one test to the next.
class DownloadTest : public ::testing::Test {
 protected:
  // The order of these members matters: C++ initializes them as declared, and ca needs the
  // directory, host needs ca, and utils needs a client that trusts ca.
  TempDir tmp{"fg-download"};
  fakes::TestCa ca{tmp.path()};
  fakes::FakeArtifactHost host{ca};
  std::shared_ptr<Utils> utils = NewFileUtils(clientTrusting(ca));

  // Follows the chain of causes as well as the outer message, since a wrapped error could still
  // hold the URL that the outer text censored.
  void ExpectCensored(const Error& e) {
    EXPECT_EQ(e.Message().find(kSignature), std::string::npos) << e.Message();
    for (const Error* c = e.Cause(); c; c = c->Cause())
      EXPECT_EQ(c->Message().find(kSignature), std::string::npos) << c->Message();
  }
};

TEST_F(DownloadTest, DownloadFileWritesTheReplyWithTheModeAndSendsTheSignature) {
  host.Put("group.json", R"({"Definition":{}})");
  const std::string path = tmp / "group.json";
  // At 34 bytes this is longer than the 17-byte reply, so writing over it without cutting it would
  // leave a tail that the comparison below catches.
  WriteFile(path, "an older, longer file that must go");
  ASSERT_TRUE(utils->DownloadFile(path, host.Url("group.json"), 0640).has_value());
  EXPECT_EQ(ReadFile(path), R"({"Definition":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits, so a
  // stray special bit fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(host.Calls().size(), 1u);
  EXPECT_EQ(host.Calls()[0].query, std::string("X-Sig=") + kSignature);
}

// Had the link been followed, both paths would read "new"; different contents show that the link
// itself was replaced by a file.
TEST_F(DownloadTest, DownloadFileReplacesALinkInItsPlaceInsteadOfWritingThroughIt) {
  host.Put("a", "new");
  WriteFile(tmp / "canary", "canary");
  fs::create_symlink(tmp / "canary", tmp / "file");
  ASSERT_TRUE(utils->DownloadFile(tmp / "file", host.Url("a"), std::nullopt).has_value());
  EXPECT_EQ(ReadFile(tmp / "canary"), "canary");
  EXPECT_EQ(ReadFile(tmp / "file"), "new");
}

TEST_F(DownloadTest, DownloadFileFailuresNameThePathAndNeverTheQuery) {
  // Large enough that the drop at 70000 bytes below falls inside the body.
  host.Put("a", fg::testing::PatternBytes(300000));
  const std::string path = tmp / "out";
  const std::string shown = fmt::format("https://127.0.0.1:{}/artifacts/a{}", host.Server().Port(), kRedacted);
  struct Case {
    std::string what;
    std::optional<ScriptedReply> fault;
    std::string url;
    std::string prefix;   // the message starts with this
    std::string contains; // and holds this
  };
  // The first six cases reach the fake host and get a scripted reply; the others fail before it,
  // on the URL or on port 9. The redirect's target carries the signature in its own query, so
  // censoring is tested on a URL that came from a reply as well as on the one passed in. A 304
  // counts as a failure like a 404 does, although it isn't in the error range.
  const std::vector<Case> cases = {
      {"not found", ArtifactFault::Status(404), host.Url("a"),
       "Error status code received while downloading file: " + path + ", status code: 404", ""},
      {"server error", ArtifactFault::Status(503), host.Url("a"),
       "Error status code received while downloading file: " + path + ", status code: 503", ""},
      {"a status that is no success", ArtifactFault::Status(304), host.Url("a"),
       "Error status code received while downloading file: " + path + ", status code: 304", ""},
      {"redirect to plain http", ArtifactFault::Redirect(302, "http://127.0.0.1:9/x?token=" + std::string(kSignature)),
       host.Url("a"), "Error while downloading, filename: " + path + ", URL: " + shown + ", error: ", "not https"},
      {"dropped part-way", ArtifactFault::DropMidBody(70000), host.Url("a"),
       "Error while copying the response, filename: " + path + ", URL: " + shown + ", error: ", ""},
      {"a length larger than the disk", ArtifactFault::HugeContentLength(1ull << 60),
       host.Url("a"), "Error while downloading, filename: " + path + ", URL: " + shown + ", error: ", "exceed"},
      {"plain http", std::nullopt, "http://127.0.0.1:9/artifacts/a?X-Sig=" + std::string(kSignature),
       "Error while downloading, filename: " + path + ", URL: http://127.0.0.1:9/artifacts/a" + kRedacted, "https"},
      {"nothing listening", std::nullopt, "https://127.0.0.1:9/artifacts/a?X-Sig=" + std::string(kSignature),
       "Error while downloading, filename: " + path + ", URL: https://127.0.0.1:9/artifacts/a" + kRedacted, ""},
      {"empty", std::nullopt, "", "downloadUrl is empty, fileName: " + path, ""},
      {"unparsable", std::nullopt, "::?X-Sig=" + std::string(kSignature),
       "Cannot parse the given string as a URL, fileName: " + path, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Queued only for cases that send a request to the host: a reply left unused would answer the
    // next case instead.
    if (c.fault) host.Replies().Push(*c.fault);
    auto st = utils->DownloadFile(path, c.url, std::nullopt);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
    EXPECT_NE(st.error().Message().find(c.contains), std::string::npos) << st.error().Message();
    ExpectCensored(st.error());
  }
}

TEST_F(DownloadTest, AStalledDownloadFailsAtTheLowSpeedLimit) {
  host.Put("a", fg::testing::PatternBytes(200000));
  // The stall lasts 60 s, far beyond the time limits below, so a failure in time must come from
  // the low-speed limit of one second and not from the stall ending.
  host.Replies().Push(ArtifactFault::StallMidBody(100, 60s));
  FileUtilsOptions o;
  o.lowSpeedLimit = 1000;
  o.lowSpeedTime = 1s;
  auto slow = NewFileUtils(clientTrusting(ca), o);
  const auto t0 = std::chrono::steady_clock::now();
  fg::testing::FinishesWithin(
      [&] {
        auto st = slow->DownloadFile(tmp / "out", host.Url("a"), std::nullopt);
        // A fatal assertion leaves only the lambda, so the elapsed-time check after it still runs.
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(st.error().Message().starts_with("Error while copying the response")) << st.error().Message();
        ExpectCensored(st.error());
      },
      30s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

// ---- multi-part ---------------------------------------------------------------------------

constexpr uint64_t kL = 45 * 1024, kP = 20 * 1024;

// With kL = 46080 and kP = 20480 there are three parts, of 20480, 20480 and 5120 bytes. Range ends
// are inclusive, hence 46079 for the last. Comparing the whole file also shows that the 8-byte
// trailer is gone once the download is complete.
TEST_F(DownloadTest, MultiPartAsksForEachRangeAndLeavesExactlyTheContent) {
  const std::string content = fg::testing::PatternBytes(kL);
  host.Put("m", content);
  ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP).has_value());
  EXPECT_EQ(ReadFile(tmp / "mlmodel"), content);
  EXPECT_EQ(rangesOf(host.Calls()),
            (std::vector<std::string>{"bytes=0-20479", "bytes=20480-40959", "bytes=40960-46079"}));
}

TEST_F(DownloadTest, MultiPartTrailerNamesTheNextPartAndAResumeFetchesOnlyWhatIsMissing) {
  const std::string content = fg::testing::PatternBytes(kL, 2);
  host.Put("m", content);
  // Two parts succeed and the third is refused, which leaves the partial file that the second call
  // has to pick up.
  host.Replies().Push(ScriptedReply::Own());
  host.Replies().Push(ScriptedReply::Own());
  host.Replies().Push(ArtifactFault::Status(503));
  auto st = utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP);
  ASSERT_FALSE(st.has_value());
  // 2 * kP is 40960, the first byte not yet fetched. The failure keeps the file, and the resume
  // starts its range at exactly this offset.
  EXPECT_EQ(trailerOf(tmp / "mlmodel", kL), 2 * kP);
  const size_t before = host.Calls().size();
  ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP).has_value());
  EXPECT_EQ(rangesOf(host.Calls(), before), std::vector<std::string>{"bytes=40960-46079"});
  EXPECT_EQ(ReadFile(tmp / "mlmodel"), content);
}

TEST_F(DownloadTest, MultiPartTakesWhatIsOnDiskAsTheLayoutSays) {
  const std::string content = fg::testing::PatternBytes(kL, 3);
  host.Put("m", content);
  // Uses other bytes than the host serves, so what was kept from disk can be told from what was
  // fetched. The eight zero bytes are the trailer's place.
  std::string partial = fg::testing::PatternBytes(kL, 9) + std::string(8, '\0');
  auto withTrailer = [&](uint64_t next) {
    std::string p = partial;
    // Writes the offset lowest byte first, the reverse of what trailerOf reads: kP becomes 00 50
    // followed by six zeros.
    for (int i = 0; i < 8; ++i) p[kL + i] = static_cast<char>((next >> (8 * i)) & 0xff);
    return p;
  };
  struct Case {
    std::string what;
    std::optional<std::string> onDisk;
    mode_t mode;
    std::vector<std::string> ranges;  // asked for
    bool freshContent;                // the file ends as the host's content (else as it was, cut to L)
  };
  // The size decides first: 46080 bytes is a finished file, 46088 a partial one, and another size,
  // such as 100, starts afresh. In a partial file a trailer at or past kL means nothing is left to
  // fetch. With mode 0666 the trailer is disregarded and the download begins at 0, because others
  // could have changed the bytes or the offset.
  const std::vector<Case> cases = {
      {"nothing there", std::nullopt, 0644, {"bytes=0-20479", "bytes=20480-40959", "bytes=40960-46079"}, true},
      {"a complete file, whatever its bytes", fg::testing::PatternBytes(kL, 9), 0644, {}, false},
      {"a partial file whose trailer says it is done", withTrailer(kL), 0644, {}, false},
      {"a partial file whose trailer is past the end", withTrailer(kL + 5), 0644, {}, false},
      {"a partial file after its first part", withTrailer(kP), 0644, {"bytes=20480-40959", "bytes=40960-46079"}, false},
      {"a partial file others may write", withTrailer(kP), 0666,
       {"bytes=0-20479", "bytes=20480-40959", "bytes=40960-46079"}, true},
      {"a file of another size", fg::testing::PatternBytes(100), 0644, {"bytes=0-20479", "bytes=20480-40959", "bytes=40960-46079"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tmp / "mlmodel";
    fs::remove(path);
    if (c.onDisk) {
      // The mode is set once the file exists, as the umask cuts a mode given at creation: 0666
      // under umask 022 would become 0644, and the case would turn into an ordinary resume.
      WriteFile(path, *c.onDisk);
      ::chmod(path.c_str(), c.mode);
    }
    const size_t before = host.Calls().size();
    ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP).has_value());
    EXPECT_EQ(rangesOf(host.Calls(), before), c.ranges);
    const std::string got = ReadFile(path);
    // Holds for each case: the trailer has been cut off, even where no request was made. It is
    // fatal because the comparisons below take pieces of the content by offset.
    ASSERT_EQ(got.size(), kL);
    if (c.freshContent) {
      EXPECT_EQ(got, content);
    } else if (c.ranges.empty()) {
      EXPECT_EQ(got, c.onDisk->substr(0, kL));
    } else {
      // A resume keeps the first part as it was on disk, without checking it against the host, and
      // takes the rest from the host.
      EXPECT_EQ(got.substr(0, kP), c.onDisk->substr(0, kP));
      EXPECT_EQ(got.substr(kP), content.substr(kP));
    }
  }
}

TEST_F(DownloadTest, MultiPartNeverWritesThroughALinkInTheFilesPlace) {
  host.Put("m", fg::testing::PatternBytes(kL));
  // The canary has exactly kL bytes, the size of a finished file. A download that followed the
  // link would take it as complete and fetch nothing, which the last check would show; one that
  // wrote through it would change the canary.
  WriteFile(tmp / "canary", std::string(kL, 'c'));
  fs::create_symlink(tmp / "canary", tmp / "mlmodel");
  ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP).has_value());
  EXPECT_EQ(ReadFile(tmp / "canary"), std::string(kL, 'c'));
  EXPECT_EQ(ReadFile(tmp / "mlmodel"), fg::testing::PatternBytes(kL));
}

// In each case the first part arrives whole and the second is spoiled, so the messages name the
// range 20480-40959 and there is earlier progress that must survive the refusal.
TEST_F(DownloadTest, MultiPartRefusesAPartThatIsNotExactlyTheRangeAskedFor) {
  const std::string content = fg::testing::PatternBytes(kL, 4);
  host.Put("m", content);
  const std::string file = tmp / "mlmodel";
  const std::string part = "20480-40959 for file: " + file;
  struct Case {
    std::string what;
    ScriptedReply fault;
    std::string prefix;
  };
  // A 200 with the whole file has to be refused even though it is a success status: its bytes
  // start at 0, and stored at offset 20480 they would put the content in the wrong place.
  const std::vector<Case> cases = {
      {"a status", ArtifactFault::Status(403),
       "Error status code received while downloading file: " + file + ", status code: 403"},
      {"a 200 with the whole file", ArtifactFault::WholeInsteadOfRange(),
       "Invalid response while downloading file part: " + part + ": status 200, expected 206"},
      {"a shifted Content-Range", ArtifactFault::WrongContentRange(),
       "Invalid response while downloading file part: " + part + ": Content-Range"},
      {"more bytes than the range", ArtifactFault::ExtraBytes(10),
       "Invalid response while downloading file part: " + part},
      {"a huge Content-Length", ArtifactFault::HugeContentLength(1ull << 60),
       "Invalid response while downloading file part: " + part + ": Content-Length"},
      {"a connection dropped part-way", ArtifactFault::DropMidBody(1000),
       "Error downloading file part: " + part + ", err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    host.Replies().Push(ScriptedReply::Own());
    host.Replies().Push(c.fault);
    auto st = utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
    ExpectCensored(st.error());
    // The trailer still names the part that failed, and nothing past its range was written.
    EXPECT_EQ(trailerOf(file, kL), kP);
    // These last 5120 bytes are still zero because the partial file gets its full length before
    // its parts arrive. Testing the comparison with EXPECT_TRUE keeps a failure from printing
    // them.
    EXPECT_TRUE(ReadFile(file).substr(2 * kP, kL - 2 * kP) == std::string(kL - 2 * kP, '\0'));
  }
  // Resumes from the file the last case left. Bytes of the dropped part that may have reached the
  // disk don't matter, since the trailer makes the whole part be fetched again.
  ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP).has_value());
  EXPECT_EQ(ReadFile(file), content);
}

// A header the host chose reaches the error quoted, escaped and cut, however hostile.
TEST_F(DownloadTest, MultiPartShowsAHostileContentRangeEscapedAndCut) {
  host.Put("m", fg::testing::PatternBytes(kL, 4));
  const std::string file = tmp / "mlmodel";
  const std::string part = "0-20479 for file: " + file;
  for (const auto& h : fg::testing::HostileTexts()) {
    SCOPED_TRACE(h.name);
    // What a header line carries: no line break nor NUL, within the client's bound on a header.
    std::string value = h.text.substr(0, std::size_t{64} << 10);
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    fs::remove(file);
    // The reply is the host's own apart from one header, so the refusal can only be due to
    // Content-Range. The lambda refers to value, which must live until the request is answered;
    // the download below finishes within the same iteration.
    host.Replies().Push(ScriptedReply::OwnBent([&value](fakes::HttpsReply& rep) {
      for (auto& [k, v] : rep.headers) {
        if (k == "Content-Range") v = value;
      }
    }));
    auto st = utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), kL, kP);
    ASSERT_FALSE(st.has_value());
    // The quote that ends the prefix shows where the host's text begins, apart from the message's
    // own words.
    EXPECT_TRUE(st.error().Message().starts_with("Invalid response while downloading file part: " + part +
                                                 ": Content-Range \""))
        << st.error().Message().substr(0, 200);
    EXPECT_EQ(fg::testing::ErrorTextFault(st.error(), 1024, value), "");
  }
}

TEST_F(DownloadTest, MultiPartArgumentsThatCannotWorkFailWithoutARequest) {
  struct Case {
    std::string what, url;
    uint64_t length, part;
    std::string error;
  };
  const std::string url = host.Url("m");
  // The largest length can't be laid out on disk: adding the 8-byte trailer wraps a 64-bit size
  // round to 7. A part size of 0 would never move the offset forward.
  const std::vector<Case> cases = {
      {"empty URL", "", kL, kP, "downloadUrl is empty, fileName: mlmodel"},
      {"unparsable URL", "no scheme?X-Sig=" + std::string(kSignature), kL, kP,
       std::string("Cannot parse the given string as a URL: no scheme") + kRedacted + ", fileName: mlmodel"},
      {"a length that overflows the file", url, ~0ull, kP, "content length 18446744073709551615 is too large"},
      {"parts of no size", url, kL, 0, "part size must not be 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = utils->DownloadFileMultiPart(tmp.path(), "mlmodel", c.url, c.length, c.part);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
  }
  EXPECT_EQ(host.Calls().size(), 0u);
  // A content length of 0 asks for nothing and leaves an empty file.
  ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "empty", url, 0, kP).has_value());
  EXPECT_EQ(host.Calls().size(), 0u);
  EXPECT_TRUE(fs::is_regular_file(tmp / "empty"));
  // A size of 0 also shows that no trailer is left behind.
  EXPECT_EQ(fs::file_size(tmp / "empty"), 0u);
}

// A URL without a query is shown with the marker once, wherever the message names it: the
// censored form holds the URL's own text, and is never censored again.
TEST_F(DownloadTest, AURLWithoutAQueryShowsTheMarkerOnceWhereverItIsNamed) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(fg::testing::FreePort()) + "/artifacts/a";
  // Searching on from p + 1 counts two markers standing side by side as two, which is how a URL
  // censored twice would look.
  auto count = [](const std::string& text) {
    int n = 0;
    for (size_t p = text.find(kRedacted); p != std::string::npos; p = text.find(kRedacted, p + 1)) ++n;
    return n;
  };
  for (const std::string& url : {closed, "https://u:pw@" + closed.substr(8)}) {
    SCOPED_TRACE(url);
    auto whole = utils->DownloadFile(tmp / "out", url, std::nullopt);
    ASSERT_FALSE(whole.has_value());
    // In the message's "URL:" and in the HTTP client's error after it.
    EXPECT_EQ(count(whole.error().Message()), 2) << whole.error().Message();
    auto parts = utils->DownloadFileMultiPart(tmp.path(), "mlmodel", url, kL, kP);
    ASSERT_FALSE(parts.has_value());
    // The multi-part message itself names the range and the file but not the URL, so the marker
    // comes from the HTTP client's error alone.
    EXPECT_EQ(count(parts.error().Message()), 1) << parts.error().Message();
    for (const auto* e : {&whole.error(), &parts.error()})
      EXPECT_EQ(e->Message().find(std::string(kRedacted) + kRedacted), std::string::npos) << e->Message();
  }
}

// A password in the download URL, or in the proxy that serves it, shows in neither download's
// errors, whatever it holds: refused as it stands, or tried and failed (nobody listens there).
TEST_F(DownloadTest, APasswordInTheURLOrItsProxyShowsInNoError) {
  const std::string closed = "@127.0.0.1:" + std::to_string(fg::testing::FreePort());
  for (const auto& p : fg::testing::SecretPasswords()) {
    SCOPED_TRACE(p.name);
    struct Case {
      std::string what, url, variable, proxy;
    };
    // An empty variable marks the case with the password in the URL. In the proxy cases the
    // target's name needn't resolve, because the connection goes to the proxy's address.
    const Case cases[] = {
        {"in the URL", "https://user:" + p.password + closed + "/a?X-Sig=" + kSignature, "", ""},
        {"in HTTPS_PROXY", "https://fg-target.example/a?X-Sig=" + std::string(kSignature), "HTTPS_PROXY",
         "http://puser:" + p.password + closed},
        {"in https_proxy without a scheme", "https://fg-target.example/a?X-Sig=" + std::string(kSignature),
         "https_proxy", "puser:" + p.password + closed},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Proxy settings from the surrounding environment could change where the request goes, and a
      // matching NO_PROXY would bypass the proxy under test, so env covers all four names. It is
      // made anew for each case.
      fg::testing::ScopedEnv env({"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"});
      if (!c.variable.empty()) env.Set(c.variable, c.proxy);
      auto whole = utils->DownloadFile(tmp / "out", c.url, std::nullopt);
      ASSERT_FALSE(whole.has_value());
      if (c.variable.empty() && !fg::testing::CarriesPassword(c.url, p.password, "127.0.0.1")) {
        // It reads as a URL of another host and port, made of pieces of what was meant as the
        // password: the error names that host, the one the request went to.
        EXPECT_NE(whole.error().Message().find("host: " + commons::ParseUrl(c.url)->host), std::string::npos)
            << whole.error().Message();
        continue;
      }
      EXPECT_EQ(fg::testing::PasswordFault(whole.error(), p.password), "");
      ExpectCensored(whole.error());
      auto parts = utils->DownloadFileMultiPart(tmp.path(), "mlmodel", c.url, kL, kP);
      ASSERT_FALSE(parts.has_value());
      EXPECT_EQ(fg::testing::PasswordFault(parts.error(), p.password), "");
      ExpectCensored(parts.error());
    }
  }
  EXPECT_EQ(host.Calls().size(), 0u);
}

// The URL and the file name come from the deployment, which the cloud chose: the errors that name
// them show them escaped, cut and still there, and never the URL's query.
TEST_F(DownloadTest, HostileURLsAndFileNamesShowEscapedAndCutInTheErrors) {
  const std::size_t bound = 4 * commons::kMaxShownUrl;
  const std::string origin = "https://127.0.0.1:" + std::to_string(fg::testing::FreePort());
  const std::string closed = origin + "/a?X-Sig=" + kSignature;  // nobody listens
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
  // count as a control character.
  auto holdsControl = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  for (const auto& h : fg::testing::HostileTexts()) {
    const std::string url = origin + "/" + h.text + "?X-Sig=" + kSignature;
    const std::string shown = fg::testing::ShownHead(h.text);
    struct Case {
      std::string what;
      Status st;
      bool showsText;
    };
    // All four downloads run while this array is being filled, and the loop below only inspects
    // their results. The two calls differ on a URL that doesn't parse: the multi-part error shows
    // its text without the query, the other one leaves it out.
    const Case cases[] = {
        {"the URL of a download", utils->DownloadFile(tmp / "out", url, std::nullopt),
         // A URL that does not parse is not shown: only the file name is.
         !holdsControl(h.text)},
        {"the URL of a download in parts", utils->DownloadFileMultiPart(tmp.path(), "mlmodel", url, kL, kP), true},
        {"the file name of a download", utils->DownloadFile(tmp / h.text, closed, std::nullopt), true},
        {"the file name of a download in parts", utils->DownloadFileMultiPart(tmp.path(), h.text, closed, kL, kP),
         true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(h.name + " as " + c.what);
      ASSERT_FALSE(c.st.has_value());
      EXPECT_EQ(fg::testing::ErrorTextFault(c.st.error(), bound, c.showsText ? std::string_view(h.text) : std::string_view()), "");
      ExpectCensored(c.st.error());
      if (c.showsText) {
        EXPECT_NE(c.st.error().Message().find(shown), std::string::npos) << c.st.error().Message().substr(0, 300);
      }
    }
  }
  EXPECT_EQ(host.Calls().size(), 0u);
}

// ---- a download killed part-way --------------------------------------------------------------

// Run in a child process by the test below (never on its own): downloads as the environment says.
TEST(MultiPartChild, DISABLED_Download) {
  const char* url = std::getenv("FG_FU_URL");
  ASSERT_NE(url, nullptr);
  auto utils = NewFileUtils([&] {
    auto tls = httpclient::NewTlsConfig({.caFile = std::getenv("FG_FU_CA")});
    return httpclient::GenerateHttpClient(*tls, 0s);
  }());
  (void)utils->DownloadFileMultiPart(std::getenv("FG_FU_DIR"), "mlmodel", url, std::stoull(std::getenv("FG_FU_LEN")),
                                     std::stoull(std::getenv("FG_FU_PART")));
}

TEST_F(DownloadTest, ADownloadKilledPartWayResumesFetchingOnlyThePartInProgress) {
  // Eight parts of 262144 bytes less 1000 make 2096152 bytes, so the last part is a short one.
  constexpr uint64_t part = 256 * 1024, parts = 8, length = part * parts - 1000;
  const std::string content = fg::testing::PatternBytes(length, 5);
  host.Put("m", content);
  for (int i = 0; i < 4; ++i) host.Replies().Push(ScriptedReply::Own());
  // The fifth part comes half-way and then hangs until the child is killed.
  host.Replies().Push(ArtifactFault::StallMidBody(part / 2, 60s));

  // readlink adds no terminating NUL. Zeroing the buffer and offering one byte less than its size
  // leaves one in place.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  fg::testing::ChildOptions o;
  o.env = {{"FG_FU_URL", host.Url("m")}, {"FG_FU_CA", ca.CaFile()}, {"FG_FU_DIR", tmp.path()},
           {"FG_FU_LEN", std::to_string(length)}, {"FG_FU_PART", std::to_string(part)}};
  o.out = fg::testing::ChildOptions::Sink::Null;
  fg::testing::ChildProgram child(
      {self, "--gtest_filter=MultiPartChild.DISABLED_Download", "--gtest_also_run_disabled_tests"}, o);
  // The fifth request shows that the child is done with four parts, which the trailer check below
  // relies on. Killing it sooner would leave a smaller offset.
  ASSERT_TRUE(fg::testing::WaitUntil([&] { return host.CallCount() == 5; }, 20s));
  child.Kill();
  // An exit code of 0 would mean that the child ended by itself and nothing was interrupted.
  ASSERT_FALSE(child.Wait(5s) == std::optional<int>(0));

  const std::string file = tmp / "mlmodel";
  // The half of the fifth part that was sent doesn't count: the offset stays at 4 * 262144 =
  // 1048576 until a part is complete.
  EXPECT_EQ(trailerOf(file, length), 4 * part);
  const size_t before = host.Calls().size();
  ASSERT_TRUE(utils->DownloadFileMultiPart(tmp.path(), "mlmodel", host.Url("m"), length, part).has_value());
  const auto again = rangesOf(host.Calls(), before);
  ASSERT_EQ(again.size(), parts - 4);  // the part in progress and the ones never asked for
  // Starts at the beginning of the interrupted part, not at its middle: bytes=1048576-1310719.
  EXPECT_EQ(again.front(), fmt::format("bytes={}-{}", 4 * part, 5 * part - 1));
  EXPECT_EQ(ReadFile(file), content);
}

}  // namespace
}  // namespace fg::deployment::transfer
