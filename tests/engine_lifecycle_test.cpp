#include <gtest/gtest.h>

#include "state.hpp"
#include "vorpel/vorpel.hpp"

TEST(EngineLifecycle, Placeholder) { EXPECT_FALSE(vorpel::vorpel_islive()); }
