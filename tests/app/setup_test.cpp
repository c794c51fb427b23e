#include <gtest/gtest.h>

#include "app/support.hpp"

namespace tarnwick::app {
namespace {

TEST(Setup, RegistersTheState) {
  test::TestApp app;
  EXPECT_NE(app.shell().state<AppState>(), nullptr);
}

}  // namespace
}  // namespace tarnwick::app
