/*
 * Checks only that the public interface's prices count is three.
 */
#include <gtest/gtest.h>

#include "quorvel.h"

TEST(Frame, Placeholder) { EXPECT_EQ(qv_prices_count(), 3u); }
