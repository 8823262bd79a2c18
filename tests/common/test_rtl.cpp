/*
 * Checks how system error codes turn into texts and exceptions, and which exception class a failed
 * guard raises. The error tests compare whole messages, so wording, line breaks and number form
 * are all fixed here. The guard tests call static functions with a condition and look at the type
 * and text that come out.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "KV.Common.RTL.h"
#include "KVException.h"

using namespace kv;

// Only the closing full stop goes: the text for 1312 keeps the one between its two sentences. A
// code without a text is shown in hex without padding, so 0xDEAD does not become 0x0000DEAD.
TEST(SystemErrorText, KnownCodesLoseTrailingFullStopAndUnknownCodesAreHex) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {
      {2, "The system cannot find the file specified"},
      {5, "Access is denied"},
      {1312, "A specified logon session does not exist. It may already have been terminated"},
      {0x80092004u, "Cannot find object or property"},
      {0xDEAD, "Unknown error 0xDEAD"},
      {0x12345678, "Unknown error 0x12345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemErrorText(c.code), c.text) << c.code;
}

TEST(EOSError, MessageFormAndCode) {
  try {
    RaiseOSError(183);
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), 183u);
    EXPECT_STREQ(e.what(),
                 "System Error.  Code: 183.\r\nCannot create a file when that file already exists");
  }
  EXPECT_EQ(OSErrorMessage(0), "A call to an OS function failed");
  EXPECT_EQ(ErrnoToWinError(ENOENT), 2u);
  // The flag picks the path code, 3, instead of the file code, 2, for the same errno.
  EXPECT_EQ(ErrnoToWinError(ENOENT, true), 3u);
  EXPECT_EQ(ErrnoToWinError(EACCES), 5u);
  EXPECT_EQ(ErrnoToWinError(EEXIST), 183u);
}

// The using lines settle which guards EDerived::IfTrue means. Both bases offer that name, so
// without them the call would be ambiguous.
class EDerived : public EKVException, public KVGuards<EDerived> {
 public:
  using EKVException::EKVException;
  using KVGuards<EDerived>::IfTrue;
  using KVGuards<EDerived>::IfNotInRange;
};

TEST(EKVException, GuardsRaiseTheClassTheyAreCalledOn) {
  EXPECT_THROW(EKVException::IfTrue(true, "m"), EKVException);
  EXPECT_NO_THROW(EKVException::IfTrue(false, "m"));
  EXPECT_THROW(EKVException::IfFalse(false, "m"), EKVException);
  int x = 0;
  EXPECT_THROW(EKVException::IfAssigned(&x, "m"), EKVException);
  EXPECT_THROW(EKVException::IfNotAssigned(nullptr, "m", "Method"), EKVException);
  // Both bounds belong to the range: 1 and 5 pass for 1 to 5, while 0 and 6 raise.
  EXPECT_NO_THROW(EKVException::IfNotInRange(1, 1, 5, "m"));
  EXPECT_NO_THROW(EKVException::IfNotInRange(5, 1, 5, "m"));
  EXPECT_THROW(EKVException::IfNotInRange(6, 1, 5, "m"), EKVException);
  EXPECT_THROW(EKVException::IfNotInRange(0, 1, 5, "m"), EKVException);
  try {
    EDerived::IfTrue(true, "only the message");
    FAIL();
  } catch (const EDerived& e) {
    EXPECT_STREQ(e.what(), "only the message");
    EXPECT_TRUE(e.Details().empty());
  }
}
