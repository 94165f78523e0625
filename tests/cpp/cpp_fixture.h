// The fixture of the C++ layer's tests: a scratch directory and an engine started for each
// test, with the engine's allocations checked to be back to where they were once the test's
// tables are closed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/test_support.h"
#include "tavrin.hpp"

namespace cpp_test {

class CppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.emplace(tavrin::EngineOptions{64, std::nullopt, false});
    balance_ = tavrin_test::alloc_balance();
  }
  void TearDown() override {
    // Every table of the test is closed by now: the engine holds what it held at the start.
    EXPECT_EQ(tavrin_test::alloc_balance(), balance_);
    engine_.reset();
  }
  std::string file(const std::string &name) const { return dir_.file(name); }
  tavrin::Engine &engine() { return *engine_; }

  tavrin_test::ScratchDir dir_;
  std::optional<tavrin::Engine> engine_;
  int balance_ = 0;
};

// Runs code expected to throw tavrin::Error and gives the error.
template <class F>
tavrin::Error error_of(F &&f) {
  try {
    f();
  } catch (const tavrin::Error &e) {
    return e;
  }
  ADD_FAILURE() << "no tavrin::Error thrown";
  return tavrin::Error(0, "none", "");
}

}  // namespace cpp_test
