/*
 * Checks formatPrintf, which fills printf-style verbs from typed arguments. The first table covers
 * values and flags; the second shows that a format that does not fit its arguments still returns a
 * string, so a bad log call cannot throw into its caller.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/error.h"

namespace {

// Has nothing but a text() method, which is enough for %v to print it.
struct ErrorLike {
  std::string text() const { return "connection refused"; }
};

TEST(FormatPrintf, AppliesVerbsLikePrintf) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {nflog::formatPrintf("side service [%s] running in port[%d]", "notification", 6417),
       "side service [notification] running in port[6417]"},
      {nflog::formatPrintf("%v|%v|%v", std::string("s"), int64_t{-7}, true), "s|-7|true"},
      {nflog::formatPrintf("failed: %v", ErrorLike{}), "failed: connection refused"},
      {nflog::formatPrintf("%v", std::runtime_error("boom")), "boom"},
      {nflog::formatPrintf("call: %v", base::Error::failed("can not found any server")),
       "call: can not found any server"},
      {nflog::formatPrintf("[%5s][%-4s][%05d][%x]", "ab", "cd", 42, 255),
       "[   ab][cd  ][00042][ff]"},
      {nflog::formatPrintf("100%% {not a field} %s", "x"), "100% {not a field} x"},
      {nflog::formatPrintf("%.2f", 3.14159), "3.14"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatPrintf, MismatchYieldsReadableTextInsteadOfThrowing) {
  struct Case {
    // The format comes back unfilled with the reason behind it, even where the first %s had its
    // argument.
    std::string got, prefix;
  } cases[] = {
      {nflog::formatPrintf("port %d", std::string("x")), "port %d [bad log format: "},
      {nflog::formatPrintf("%s and %s", "one"), "%s and %s [bad log format: "},
      {nflog::formatPrintf("trailing %", 1), "trailing % [bad log format: "},
      {nflog::formatPrintf("%q", 1), "%q [bad log format: unknown verb %q]"},
  };
  for (const auto& c : cases) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(c.got.rfind(c.prefix, 0), 0u) << c.got;
  }
}

}  // namespace
