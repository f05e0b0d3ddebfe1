// The page iterator over requests whose send step is a scripted service: when a walk ends
// (no token, empty token, a false truncation flag, a repeated token, the page cap, a failure),
// which tokens each page's request carries, and that the caller's input never changes.
#include "cloudsdk/pagination/pagination.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cloudsdk/errors/errors.h"
#include "cloudsdk/protocol/shape.h"
#include "support/in_child.h"

namespace fg::cloudsdk::pagination {
namespace {

using protocol::Describe;
using protocol::FieldInfo;
using protocol::ShapeInfo;

// Filter exists to be reached through a pointer, so that a copied input shows whether the copying
// went below the top level.
struct Filter {
  std::optional<std::string> Prefix;
  static const ShapeInfo& Shape();
};

struct ListInput {
  std::optional<std::string> NextToken;
  std::shared_ptr<Filter> Where;  // nested: a shallow copy would share it with the caller
  static const ShapeInfo& Shape();
};

struct ListOutput {
  std::optional<std::string> NextToken;
  std::optional<bool> IsTruncated;
  std::optional<std::vector<std::string>> Items;
  static const ShapeInfo& Shape();
};

// Each shape table is a function-local static, built on first call. That lets ListInput::Shape()
// take the address of this one whatever order the file's statics are initialised in.
const ShapeInfo& Filter::Shape() {
  static const FieldInfo f[] = {Describe<&Filter::Prefix>("Prefix", {})};
  static const ShapeInfo s{"Filter", f, false, &protocol::MakeShape<Filter>, &protocol::DestroyShape<Filter>};
  return s;
}
const ShapeInfo& ListInput::Shape() {
  static const FieldInfo f[] = {Describe<&ListInput::NextToken>("NextToken", {}),
                                Describe<&ListInput::Where>("Where", {}, &Filter::Shape())};
  static const ShapeInfo s{"ListInput", f, false, &protocol::MakeShape<ListInput>, &protocol::DestroyShape<ListInput>};
  return s;
}
const ShapeInfo& ListOutput::Shape() {
  static const FieldInfo f[] = {Describe<&ListOutput::NextToken>("NextToken", {}),
                                Describe<&ListOutput::IsTruncated>("IsTruncated", {}),
                                Describe<&ListOutput::Items>("Items", {})};
  static const ShapeInfo s{"ListOutput", f, false, &protocol::MakeShape<ListOutput>,
                           &protocol::DestroyShape<ListOutput>};
  return s;
}

// A scripted service: page i of the script answers the i-th request; every request's token and
// filter are recorded as it was sent.
struct Service {
  std::vector<ListOutput> script;
  std::vector<std::optional<std::string>> tokens;
  std::vector<std::optional<std::string>> prefixes;
  // Counts from zero over the requests sent. The default of -1 matches no index, so no failure is
  // forced.
  int failAt = -1;  // this request fails

  // Builds a first-page request wired to this script. The send handler captures this, so the
  // Service must stay in place for as long as any request derived from it can still be sent.
  PageRequest make(const ListInput& caller, std::string truncation = "",
                   std::vector<std::string> inputTokens = {"nextToken"}) {
    // The request works on its own deep copy, so nothing written to its input can reach the
    // caller.
    auto in = reflection::CopyOf(caller);
    auto out = std::make_shared<ListOutput>();
    auto op = std::make_shared<request::Operation>();
    op->Name = "List";
    // The token name starts with a lower-case letter while the member is NextToken, so the tests
    // depend on the lookup accepting that difference.
    op->Paginator = request::Paginator{std::move(inputTokens), {"nextToken"}, "", std::move(truncation)};
    request::Handlers h;
    h.Send.PushBack([this](request::Request& r) {
      // Input and output are taken from the request passed in, not from the in and out of make:
      // the request for a following page runs this same handler over records of its own.
      const auto* sent = r.Params.As<ListInput>();
      tokens.push_back(sent->NextToken);
      prefixes.push_back(sent->Where ? sent->Where->Prefix : std::nullopt);
      // Taken after the push, so the first request has index 0. A request that then fails has
      // still been recorded in tokens and prefixes.
      const size_t i = tokens.size() - 1;
      // Running past the end of the script also fails, so a walk that asks for one page too many
      // shows up as an error instead of reading beyond the vector.
      if (static_cast<int>(i) == failAt || i >= script.size()) {
        r.Error = errors::New("ServiceUnavailable", "scripted failure");
        return;
      }
      *r.Data.As<ListOutput>() = script[i];
    });
    auto r = request::New(config::Config{}, request::ClientInfo{.Endpoint = "https://example.test"}, h, nullptr, op,
                          protocol::Ref(in.get()), protocol::Ref(out.get()));
    // The request was given plain pointers to both records, so their owners travel with it in the
    // PageRequest.
    return PageRequest{std::move(r), in, out};
  }
};

// An absent token (nullopt) and a present but empty one ("") are different replies, and the tests
// use both. Items is always set, which walk relies on.
ListOutput page(std::optional<std::string> token, std::vector<std::string> items,
                std::optional<bool> truncated = std::nullopt) {
  ListOutput o;
  o.NextToken = std::move(token);
  o.Items = std::move(items);
  o.IsTruncated = truncated;
  return o;
}

// What a whole walk produced: last gains one entry per page delivered, and err stays empty when
// the walk ends normally.
struct Walked {
  std::vector<std::string> items;
  std::vector<bool> last;
  std::optional<Error> err;
};

// Runs EachPage to its end over the scripted service. A maxPages of 0 leaves the cap that
// Pagination starts with.
Walked walk(Service& svc, const ListInput& caller, bool endOnSame, std::string truncation = "", int maxPages = 0) {
  Pagination p;
  p.EndPageOnSameToken = endOnSame;
  if (maxPages > 0) p.MaxPages = maxPages;
  p.NewRequest = [&]() -> Result<PageRequest> { return svc.make(caller, truncation); };
  Walked w;
  auto st = EachPage(p, [&](const void* pg, bool last) {
    // Dereferences Items without a check, so every scripted page has to come from page() or set
    // the list itself.
    for (const auto& i : *static_cast<const ListOutput*>(pg)->Items) w.items.push_back(i);
    w.last.push_back(last);
    // Returning true lets the walk go on, so where it stops is decided by the replies and the
    // settings, not by this callback.
    return true;
  });
  if (!st) w.err = st.error();
  return w;
}

// Besides the items, each case checks the tokens sent, which shows that no extra request was made.
// In the repeated-token case the second reply returns the p2 it was asked with, so the walk ends
// after two requests and the page holding "never" is not fetched.
TEST(Pagination, EndsWhereTheServiceSaysSo) {
  struct Case {
    const char* name;
    std::vector<ListOutput> script;
    bool endOnSame;
    std::string truncation;
    std::vector<std::string> items;
    std::vector<std::optional<std::string>> tokensSent;
  } cases[] = {
      {"no token", {page("p2", {"a"}), page("p3", {"b"}), page(std::nullopt, {"c"})}, false, "",
       {"a", "b", "c"}, {std::nullopt, "p2", "p3"}},
      {"an empty token", {page("p2", {"a"}), page("", {"b"})}, false, "", {"a", "b"}, {std::nullopt, "p2"}},
      {"a false truncation flag despite a token", {page("p2", {"a"}, true), page("p3", {"b"}, false)}, false,
       "IsTruncated", {"a", "b"}, {std::nullopt, "p2"}},
      {"an absent truncation flag", {page("p2", {"a"})}, false, "IsTruncated", {"a"}, {std::nullopt}},
      {"a repeated token", {page("p2", {"a"}), page("p2", {"b"}), page("p9", {"never"})}, true, "", {"a", "b"},
       {std::nullopt, "p2"}},
  };
  for (const auto& c : cases) {
    Service svc{c.script};
    Walked w = walk(svc, ListInput{}, c.endOnSame, c.truncation);
    // The streamed text is evaluated only when the expectation fails, which is exactly when err
    // holds a value to dereference.
    EXPECT_FALSE(w.err) << c.name << ": " << w.err->Message();
    EXPECT_EQ(w.items, c.items) << c.name;
    EXPECT_EQ(svc.tokens, c.tokensSent) << c.name;
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(w.last.empty()) << c.name;
    EXPECT_TRUE(w.last.back()) << c.name;
    // Written as i + 1 < size so that the unsigned size is never decremented below zero.
    for (size_t i = 0; i + 1 < w.last.size(); ++i) EXPECT_FALSE(w.last[i]) << c.name << " page " << i;
  }
}

// Ten pages are scripted against a cap of 3, so the script cannot run out first. Checking the code
// tells the cap's error from a scripted failure.
TEST(Pagination, StopsAtThePageCapWithAnError) {
  Service svc;
  for (int i = 0; i < 10; ++i) svc.script.push_back(page("p" + std::to_string(i + 1), {std::to_string(i)}));
  Walked w = walk(svc, ListInput{}, false, "", 3);
  EXPECT_EQ(svc.tokens.size(), 3u);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(errors::Code(*w.err), kPageLimitCode);
}

// With failAt at 1 the first Next() yields page "a" and the second fails. Page() still gives "a",
// and a further Next() returns false although the script holds another page.
TEST(Pagination, AFailedPageEndsTheWalkAndKeepsTheLastGoodPage) {
  Service svc{{page("p2", {"a"}), page("p3", {"b"})}};
  svc.failAt = 1;
  ListInput caller;
  Pagination p;
  p.NewRequest = [&]() -> Result<PageRequest> { return svc.make(caller); };
  ASSERT_TRUE(p.Next());
  EXPECT_FALSE(p.Next());
  ASSERT_TRUE(p.Err());
  EXPECT_EQ(errors::Code(*p.Err()), "ServiceUnavailable");
  EXPECT_EQ((*p.Page().As<ListOutput>()->Items)[0], "a");
  EXPECT_FALSE(p.Next());

  // Here the factory itself fails, so there was never a request or a page: its error comes through
  // unchanged and Page() is empty.
  Pagination broken;
  broken.NewRequest = []() -> Result<PageRequest> { return Fail(Error("no request today")); };
  EXPECT_FALSE(broken.Next());
  EXPECT_EQ(broken.Err()->Message(), "no request today");
  EXPECT_FALSE(broken.Page());
}

TEST(Pagination, NeverChangesTheCallersInput) {
  Service svc{{page("p2", {"a"}), page(std::nullopt, {"b"})}};
  ListInput caller;
  caller.NextToken = "start";
  caller.Where = std::make_shared<Filter>(Filter{"pre"});
  // This snapshot has to be deep. If it shared Where with the caller, a change to the filter would
  // show on both sides and the comparison would still pass.
  const auto before = reflection::CopyOf(caller);
  Walked w = walk(svc, caller, true);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(svc.tokens, (std::vector<std::optional<std::string>>{"start", "p2"}));
  EXPECT_EQ(svc.prefixes, (std::vector<std::optional<std::string>>{"pre", "pre"}));
  EXPECT_TRUE(reflection::DeepEqual(ListInput::Shape(), &caller, before.get()));
}

TEST(NextPageTokens, AnOperationWithoutPaginatorHasNone) {
  Service svc{{page("p2", {"a"})}};
  PageRequest pr = svc.make(ListInput{});
  // The reply will carry the token p2, but without a paginator nothing says which output member
  // holds it.
  pr.Request->Operation->Paginator.reset();
  ASSERT_TRUE(pr.Request->Send());
  EXPECT_TRUE(NextPageTokens(*pr.Request).empty());
}

// The request for the next page owns a deep copy of the input with the token written in; the
// input it came from stays as it was. A token the copy cannot take fails that request's send.
TEST(NextPage, CopiesTheInputAndCarriesTheTokenOrTheFailureToWriteIt) {
  Service svc{{page("p2", {"a"}), page(std::nullopt, {"b"})}};
  ListInput caller;
  caller.Where = std::make_shared<Filter>(Filter{"pre"});
  PageRequest first = svc.make(caller);
  EXPECT_FALSE(NextPage(*first.Request));  // not sent yet: no token
  ASSERT_TRUE(first.Request->Send());
  auto second = NextPage(*first.Request);
  ASSERT_TRUE(second);
  const auto* in = static_cast<const ListInput*>(second->Input.get());
  EXPECT_EQ(in->NextToken, "p2");
  ASSERT_TRUE(in->Where);
  // Compares the pointers, not the contents: the next input must own a separate Filter, while the
  // recorded prefixes below show that its value was carried over.
  EXPECT_NE(in->Where, first.Request->Params.As<ListInput>()->Where);
  EXPECT_FALSE(first.Request->Params.As<ListInput>()->NextToken);
  EXPECT_EQ(second->Request->Operation->Name, "List");
  ASSERT_TRUE(second->Request->Send());
  EXPECT_EQ(svc.tokens, (std::vector<std::optional<std::string>>{std::nullopt, "p2"}));
  EXPECT_EQ(svc.prefixes, (std::vector<std::optional<std::string>>{"pre", "pre"}));
  EXPECT_EQ((*static_cast<const ListOutput*>(second->Output.get())->Items)[0], "b");
  EXPECT_FALSE(HasNextPage(*second->Request));
  EXPECT_FALSE(NextPage(*second->Request));

  Service odd{{page("p2", {"a"})}};
  PageRequest r = odd.make(caller, "", {"Where"});  // a token cannot stand in for a record
  ASSERT_TRUE(r.Request->Send());
  auto bad = NextPage(*r.Request);
  // NextPage still returns a request when the token cannot be written. The failure sits in its
  // Error, Send() reports it, and the send handler is not reached, so one token stays recorded.
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->Request->Error);
  EXPECT_FALSE(bad->Request->Send());
  EXPECT_EQ(odd.tokens.size(), 1u);
}

// The notices are process-wide, so each case runs in a child of its own.
TEST(OlderPageForms, WriteEachNoticeOnceAndOnlyThroughALogger) {
  // Eight threads may log at once, so the lines are gathered under a lock.
  struct Lines final : config::Logger {
    std::mutex mu;
    std::vector<std::string> lines;
    void Log(const std::vector<std::string>& values) override {
      std::lock_guard lock(mu);
      for (const auto& v : values) lines.push_back(v);
    }
  };
  const std::string hasNext =
      "Request.HasNextPage deprecated. Use Pagination type for configurable pagination of API operations";
  // The child reports by text: an empty string is success, and anything else appears in the final
  // comparison as the reason.
  const std::string r = testing::InChild([&]() -> std::string {
    Service svc{{page("p2", {"a"})}};
    PageRequest pr = svc.make(ListInput{});
    if (!pr.Request->Send()) return "send failed";
    // The first call has no logger. It must not use up the one-time notice, or the race below
    // would record no line at all.
    pr.Request->Config.Logger = nullptr;
    if (!HasNextPage(*pr.Request)) return "no next page";
    auto lines = std::make_shared<Lines>();
    pr.Request->Config.Logger = lines;
    {
      // The jthreads join when this vector goes out of scope, so lines can then be read without
      // taking the lock.
      std::vector<std::jthread> racers;
      for (int i = 0; i < 8; ++i) racers.emplace_back([&] { (void)HasNextPage(*pr.Request); });
    }
    if (lines->lines != std::vector<std::string>{hasNext})
      return "notices after the race: " + std::to_string(lines->lines.size());
    return "";
  });
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace fg::cloudsdk::pagination
