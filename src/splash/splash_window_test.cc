#include "splash_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace vm::splash {
namespace {

// Without a display the splash thread ends at once and closes the channel,
// so start-up goes on without waiting; a wait that missed the close would
// hold the test for ten minutes.
TEST(SplashWindowTest, WithoutADisplayStartUpGoesOnAtOnce) {
  unsetenv("DISPLAY");
  auto startup = std::make_shared<app::Startup>();
  start_startup_window(startup, std::chrono::minutes(10));
  EXPECT_FALSE(startup->is_ready());
}

}  // namespace
}  // namespace vm::splash
