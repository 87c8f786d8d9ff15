/*
 * Checks that copy_bounded and append_bounded accept any result that fits the buffer with its
 * terminator, and end the process with SIGABRT when it would need even one byte more.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/bounded.h"

namespace {

// Copies and appends that fit exactly, and one byte past.
TEST(Bounded, FitsUpToCapacity) {
    char buffer[8];
    // Seven characters plus the terminator fill all 8 bytes exactly.
    copy_bounded(buffer, "1234567", sizeof buffer);
    EXPECT_STREQ(buffer, "1234567");
    copy_bounded(buffer, "123", sizeof buffer);
    append_bounded(buffer, "4567", sizeof buffer);
    EXPECT_STREQ(buffer, "1234567");
    append_bounded(buffer, "", sizeof buffer);
    EXPECT_STREQ(buffer, "1234567");
}

TEST(Bounded, OverflowAborts) {
    EXPECT_EXIT(
        {
            char buffer[8];
            copy_bounded(buffer, "12345678", sizeof buffer);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(
        {
            char buffer[8] = "1234";
            append_bounded(buffer, "5678", sizeof buffer);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
