/*
 * Tests the error value used for reporting: wrapping with context, tags of a kind with a payload,
 * retry verdicts, errno values and verbose text. A wrapped error keeps its cause, and the tests
 * check which properties are looked up along that chain and which belong to one link only. SameAs
 * compares identity, so it can tell the original error from another with equal text.
 */
#include "commons/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace fg {
namespace {

TEST(Error, WrapJoinsTextsAndKeepsTheChain) {
  Error root("disk full");
  Error mid = Error::Wrap("failed to write", root);
  Error top = Error::Wrap("runtime failed to start", mid);
  EXPECT_EQ(top.Message(), "runtime failed to start: failed to write: disk full");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_TRUE(top.Cause()->SameAs(mid));
  EXPECT_TRUE(top.Root().SameAs(root));
  EXPECT_TRUE(root.Root().SameAs(root));
}

constexpr ErrorKind kFunctionNotFound{"FunctionNotFound"};
constexpr ErrorKind kOther{"Other"};

TEST(Error, TagsAndRetryVerdictsAreFoundThroughCauses) {
  Error nf = Error("Function [x] can not be found").Tagged(kFunctionNotFound, "x");
  Error wrapped = Error::Wrap("lookup", nf);
  // Both the tag and its payload sit on the inner error and are found through the wrapper.
  EXPECT_TRUE(wrapped.Is(kFunctionNotFound));
  EXPECT_EQ(wrapped.Payload(kFunctionNotFound), "x");
  EXPECT_FALSE(wrapped.Is(kOther));

  Error noRetry = Error("bad request").WithRetry(false);
  EXPECT_EQ(noRetry.ShouldRetry(), false);
  // Unlike a tag, a retry verdict is not passed up by wrapping: the wrapper has none, which
  // differs from false. A caller that wants the verdict asks Root, as the next line does.
  EXPECT_FALSE(Error::Wrap("ctx", noRetry).ShouldRetry().has_value());
  EXPECT_EQ(Error::Wrap("ctx", noRetry).Root().ShouldRetry(), false);
}

TEST(Error, KindsWithTheSameNameAreOneKindAndAnUntaggedErrorHasNone) {
  // A separate constant with an equal name must match, so kinds can be declared in several places.
  // The last case below makes sure an untagged error does not match a default-made kind.
  constexpr ErrorKind kSameName{"FunctionNotFound"};
  struct Case {
    const char* what;
    Error err;
    ErrorKind kind;
    bool is;
  } cases[] = {
      {"its own kind", Error("x").Tagged(kFunctionNotFound), kFunctionNotFound, true},
      {"a constant of the same name", Error("x").Tagged(kFunctionNotFound), kSameName, true},
      {"another kind", Error("x").Tagged(kFunctionNotFound), kOther, false},
      {"untagged, asked for a kind", Error("x"), kOther, false},
      {"untagged, asked for the empty kind", Error("x"), ErrorKind{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Is(c.kind), c.is) << c.what;
}

TEST(SysError, NamesWhatWasDoneAndOnWhatAndKeepsTheErrno) {
  struct Case {
    Error err;
    std::string message;
    int errnum;
  } cases[] = {
      {SysError("pidfd_open 42", ESRCH), "pidfd_open 42: No such process", ESRCH},
      {SysError("prctl(SECCOMP)", EINVAL), "prctl(SECCOMP): Invalid argument", EINVAL},
      {PathError("open", "/etc/x", ENOENT), "open /etc/x: No such file or directory", ENOENT},
      {PathError("listen unix", "/run/s.sock", EADDRINUSE), "listen unix /run/s.sock: Address already in use", EADDRINUSE},
      {Error::Wrap("unable to find path: /x", PathError("stat", "/x", ENOENT)),
       "unable to find path: /x: stat /x: No such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_EQ(c.err.Errno(), c.errnum) << c.message;
    // The innermost link is the bare errno error, without the operation or path, however many
    // layers were wrapped around it.
    EXPECT_EQ(c.err.Root().Message(), Error::FromErrno(c.errnum).Message()) << c.message;
  }
  // Without a number PathError takes the current errno, so nothing that could change errno may
  // come between this line and the call.
  errno = EACCES;
  EXPECT_EQ(PathError("open", "/y").Message(), "open /y: Permission denied");
}

TEST(Error, ErrnoAndVerboseForms) {
  Error e = Error::Wrap("open /x", Error::FromErrno(ENOENT));
  EXPECT_EQ(e.Errno(), ENOENT);
  EXPECT_EQ(e.Message(), "open /x: No such file or directory");
  EXPECT_FALSE(e.HasVerbose());
  Error v = e.WithVerbose("open /x: No such file or directory\n  at main");
  EXPECT_TRUE(v.HasVerbose());
  // Verbose text is kept beside the message and does not replace it; ErrorText below also gives
  // the short form.
  EXPECT_EQ(v.Message(), e.Message());
  EXPECT_EQ(ErrorText(std::nullopt), "<nil>");
  EXPECT_EQ(ErrorText(v), e.Message());
}

}  // namespace
}  // namespace fg
