// One QApplication for the whole test program, made before any test runs, so that widgets,
// fonts and pictures all have what they need and no test makes a lesser application first.
#include <gtest/gtest.h>

#include "qt/QORQtApplication.h"

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    QORQtApplication::Ensure();
  }
};

[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
