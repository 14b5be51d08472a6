// One QApplication for the whole test program, made before any test runs: the in-process runs
// drive it as the program drives its own, and no test makes a lesser application first.
#include <gtest/gtest.h>

#include "qt/QORQtApplication.h"

namespace {
class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    QORQtApplication::Ensure();
  }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);
}  // namespace
