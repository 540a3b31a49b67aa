#include "transport/vless.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
