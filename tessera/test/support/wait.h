#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Sanitizer builds run everything several times slower; they set this factor
// (TESSERA_TEST_TIMEOUT_SCALE in test/CMakeLists.txt), the same that scales
// every test binary's time limit. 1 in every other build.
#ifndef TESSERA_TEST_TIME_SCALE
#define TESSERA_TEST_TIME_SCALE 1
#endif

namespace tessera_test
{
constexpr int kTimeScale = TESSERA_TEST_TIME_SCALE;

// Polls `condition` until it holds; the failure says what was awaited. In a
// sanitizer build it waits kTimeScale times longer and polls that much less
// often, so a test that acts in its condition keeps its pace relative to the
// slowed-down code.
inline ::testing::AssertionResult waitFor(const std::function<bool()>& condition, const std::string& what,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
  timeout *= kTimeScale;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do
  {
    if (condition())
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5) * kTimeScale);
  } while (std::chrono::steady_clock::now() < deadline);
  if (condition())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "Timed out after " << timeout.count() << " ms waiting for " << what;
}
}  // namespace tessera_test
