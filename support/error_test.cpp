/*
 * Checks that wrapping, joining and path errors keep both their text and their chain, and that
 * conditions are recognised by code at any depth. Windows numbers are tested on both platforms,
 * since windowsError keeps the code everywhere.
 */
#include "support/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kelvane::support {
namespace {

// A kind of its own, so that as<T>() can be tested for finding the value as well as the text.
class CodeError : public ErrorValue {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, WrapKeepsTheCauseAndPrefixesItsText) {
  auto kind = std::make_shared<CodeError>(7);
  Error err = wrap(wrap(kind, "inner"), "outer");
  EXPECT_EQ(err->message(), "outer: inner: code 7");
  ASSERT_NE(as<CodeError>(err), nullptr);
  EXPECT_EQ(as<CodeError>(err)->code, 7);
  EXPECT_TRUE(is(err, kind));
}

TEST(Error, TextOnlyCopyDropsTheChain) {
  auto kind = std::make_shared<CodeError>(7);
  // Copying the message gives the same sort of text but no cause, so neither the kind nor the
  // identity can be found afterwards.
  Error err = errorf("outer: " + kind->message());
  EXPECT_EQ(err->message(), "outer: code 7");
  EXPECT_EQ(as<CodeError>(err), nullptr);
  EXPECT_FALSE(is(err, kind));
}

TEST(Error, JoinSkipsNullsAndListsOnePerLine) {
  EXPECT_EQ(join({nullptr, nullptr}), nullptr);
  auto kind = std::make_shared<CodeError>(3);
  Error err = join({errorf("first"), nullptr, wrap(kind, "second")});
  EXPECT_EQ(err->message(), "first\nsecond: code 3");
  // The search has to pass the first joined error and go through the wrap in the second to reach
  // this code.
  EXPECT_EQ(as<CodeError>(err)->code, 3);
}

TEST(Error, ConditionsAreFoundAnywhereInTheChain) {
  struct Case {
    Error err;
    bool notFound;
    bool permission;
    bool gone = false;
  };
  // The errorf rows carry the wording of real system errors yet expect false throughout, which
  // pins down that texts are never matched. EIO expects false too: an input/output error alone
  // does not mean the device is gone.
  const Case cases[] = {
      {pathError("open", "/x", errnoError(ENOENT)), true, false},
      {wrap(pathError("open", "/x", errnoError(EACCES)), "cannot"), false, true},
      {errnoError(EPERM), false, true},
      {windowsError(2), true, false},
      {windowsError(3), true, false},
      {join({errorf("a"), wrap(windowsError(5), "write")}), false, true},
      {errorf("no such file or directory"), false, false},
      {nullptr, false, false},
      {wrap(pathError("write", "/dev/sdb", errnoError(ENODEV)), "chunk 3"), false, false, true},
#ifdef ENOMEDIUM
      {errnoError(ENOMEDIUM), false, false, true},
#endif
      {errnoError(ENXIO), false, false, true},
      {errnoError(EIO), false, false, false},
      {pathError("write", "\\\\.\\PhysicalDrive1", windowsError(1167)), false, false, true},
      {windowsError(21), false, false, true},
      {windowsError(55), false, false, true},
      {errorf("no such device"), false, false, false},
  };
  for (const auto& c : cases) {
    // Names the failing row by its message; the row with a null error shows an empty text.
    SCOPED_TRACE(messageOf(c.err));
    EXPECT_EQ(isNotFound(c.err), c.notFound);
    EXPECT_EQ(isPermission(c.err), c.permission);
    EXPECT_EQ(isDeviceGone(c.err), c.gone);
  }
}

TEST(Error, PathErrorReadsOpPathCause) {
  Error err = pathError("open", "C:\\x y", errnoError(ENOENT));
  // The C library's capital letter is lowered by errnoError, so the cause reads as a phrase.
  EXPECT_EQ(err->message(), "open C:\\x y: no such file or directory");
  EXPECT_EQ(as<PathError>(wrap(err, "ctx"))->path(), "C:\\x y");
}

}  // namespace
}  // namespace kelvane::support
