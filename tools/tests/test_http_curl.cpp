#include <gtest/gtest.h>
TEST(HttpCurl, Placeholder) {}
