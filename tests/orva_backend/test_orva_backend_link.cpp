// A program that uses only the public functions, linked like every test
// program, still finds the built-in "orva" backend.
#include <gtest/gtest.h>

#include "nubex.h"
#include "orva3c.h"

namespace {

TEST(BuiltInLink, OrvaIsRegisteredOnDemand) {
  nubex_reset();
  EXPECT_EQ(0, nubex_open("orva", "{\"host\":\"127.0.0.1\"}")) << nubex_last_error();
  EXPECT_EQ(1, nubex_backend_count());
  EXPECT_STREQ("orva", nubex_backend_id(0));
  EXPECT_EQ(0x11, nubex_backend_caps(0));
  nubex_reset();
}

}  // namespace
