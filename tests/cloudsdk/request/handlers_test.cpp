#include "cloudsdk/request/handlers.h"

#include <gtest/gtest.h>

#include "cloudsdk/request/request.h"

namespace fg::cloudsdk::request {
namespace {

using Names = std::vector<std::string>;

NamedHandler Named(std::string name, std::vector<std::string>* ran = nullptr) {
  return {name, [name, ran](Request&) {
            if (ran) ran->push_back(name);
          }};
}

std::unique_ptr<Request> NewTestRequest() {
  return New(config::Config{}, ClientInfo{.ServiceName = "svc", .Endpoint = "https://svc.example.com"}, Handlers{},
             nullptr, std::make_shared<Operation>(Operation{.Name = "Op"}), {}, {});
}

TEST(HandlerList, PushFrontPutsTheNewHandlerFirstWhateverTheStorage) {
  for (int existing : {0, 4, 5, 7}) {  // empty, spare room after the first growth, full, grown
    HandlerList l;
    Names want = {"new"};
    for (int i = 0; i < existing; ++i) {
      l.PushBackNamed(Named("h" + std::to_string(i)));
      want.push_back("h" + std::to_string(i));
    }
    l.PushFrontNamed(Named("new"));
    EXPECT_EQ(l.Names(), want) << existing;
  }
}

TEST(HandlerList, AnonymousHandlersCarryTheAnonymousName) {
  HandlerList l;
  l.PushBack([](Request&) {});
  l.PushFront([](Request&) {});
  EXPECT_EQ(l.Names(), (Names{"__anonymous", "__anonymous"}));
}

TEST(HandlerList, RemoveByNameRemovesEveryHandlerOfTheNameAdjacentOrNot) {
  HandlerList l;
  for (const char* n : {"x", "a", "x", "x", "b", "c"}) l.PushBackNamed(Named(n));
  l.RemoveByName("x");
  EXPECT_EQ(l.Names(), (Names{"a", "b", "c"}));
  l.Remove(Named("b"));
  EXPECT_EQ(l.Names(), (Names{"a", "c"}));
  l.RemoveByName("A");  // names compare exactly
  EXPECT_EQ(l.Len(), 2);
}

TEST(HandlerList, SwapAndSetBackOrFront) {
  std::vector<std::string> ran;
  HandlerList l;
  l.PushBackNamed(Named("a"));
  l.PushBackNamed(Named("b"));
  l.PushBackNamed(Named("a"));
  EXPECT_FALSE(l.Swap("zz", Named("q")));
  EXPECT_EQ(l.Names(), (Names{"a", "b", "a"}));
  EXPECT_TRUE(l.Swap("a", Named("q")));  // every match, name and function
  EXPECT_EQ(l.Names(), (Names{"q", "b", "q"}));
  EXPECT_TRUE(l.SwapNamed({"b", [&](Request&) { ran.push_back("b2"); }}));
  l.SetBackNamed(Named("end"));
  l.SetFrontNamed(Named("start"));
  l.SetBackNamed({"start", [&](Request&) { ran.push_back("start2"); }});  // swapped, not added
  EXPECT_EQ(l.Names(), (Names{"start", "q", "b", "q", "end"}));
  auto r = NewTestRequest();
  l.Run(*r);
  EXPECT_EQ(ran, (Names{"start2", "b2"}));
}

TEST(HandlerList, HandlerAddedDuringARunIsNotRunByIt) {
  auto r = NewTestRequest();
  std::vector<std::string> ran;
  r->Handlers.Send.Clear();
  r->Handlers.Send.PushBackNamed({"adder", [&](Request& req) {
                                    ran.push_back("adder");
                                    req.Handlers.Send.PushBackNamed(Named("late", &ran));
                                    req.Handlers.Send.PushFrontNamed(Named("early", &ran));
                                  }});
  r->Handlers.Send.PushBackNamed(Named("second", &ran));
  r->Handlers.Send.Run(*r);
  EXPECT_EQ(ran, (Names{"adder", "second"}));
  EXPECT_EQ(r->Handlers.Send.Names(), (Names{"early", "adder", "second", "late"}));
}

TEST(HandlerList, StopOnErrorEndsTheRunAtTheFirstFailure) {
  for (bool stopOnError : {false, true}) {
    auto r = NewTestRequest();
    std::vector<std::string> ran;
    HandlerList l;
    if (stopOnError) l.AfterEachFn = HandlerListStopOnError;
    l.PushBackNamed({"fails", [&](Request& req) {
                       ran.push_back("fails");
                       req.Error = Error("broken");
                     }});
    l.PushBackNamed(Named("after", &ran));
    l.Run(*r);
    EXPECT_EQ(ran, (stopOnError ? Names{"fails"} : Names{"fails", "after"}));
  }
}

TEST(HandlerList, AfterEachSeesIndexAndHandler) {
  auto r = NewTestRequest();
  HandlerList l;
  std::vector<std::pair<int, std::string>> seen;
  l.AfterEachFn = [&](const HandlerListRunItem& item) {
    seen.emplace_back(item.Index, item.Handler.Name);
    return item.Index < 1;
  };
  for (const char* n : {"a", "b", "c"}) l.PushBackNamed(Named(n));
  l.Run(*r);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "a"}, {1, "b"}}));
}

TEST(Handlers, CopyIsIndependentAndClearEmptiesEveryList) {
  Handlers h;
  h.Validate.PushBackNamed(Named("v"));
  h.Validate.AfterEachFn = HandlerListStopOnError;
  h.Complete.PushBackNamed(Named("c"));
  Handlers copy = h.Copy();
  copy.Validate.PushBackNamed(Named("extra"));
  EXPECT_EQ(h.Validate.Names(), (Names{"v"}));
  EXPECT_TRUE(copy.Validate.AfterEachFn);
  EXPECT_FALSE(h.IsEmpty());
  copy.Clear();
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_TRUE(copy.Validate.AfterEachFn);  // Clear keeps the rule
  EXPECT_FALSE(h.IsEmpty());
  EXPECT_TRUE(Handlers{}.IsEmpty());
}

}  // namespace
}  // namespace fg::cloudsdk::request
