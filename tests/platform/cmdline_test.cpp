/*
 * Checks that the words given to cmdline_set are read back by index and that an index outside them
 * gives an empty string.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

TEST(Cmdline, WordsAndPastTheEnd) {
    const char* argv[] = {"/usr/bin/addrfix", "C:\\DATA", "-CS"};
    cmdline_set(3, argv);
    EXPECT_EQ(cmdline_count(), 3);
    EXPECT_STREQ(cmdline_word(0), "/usr/bin/addrfix");
    EXPECT_STREQ(cmdline_word(2), "-CS");
    EXPECT_STREQ(cmdline_word(3), "");
    EXPECT_STREQ(cmdline_word(-1), "");
}
