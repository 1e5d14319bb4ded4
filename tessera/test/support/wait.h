#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tessera_test
{
// Polls `condition` until it holds; the failure says what was awaited.
inline ::testing::AssertionResult waitFor(const std::function<bool()>& condition, const std::string& what,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do
  {
    if (condition())
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  if (condition())
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "Timed out after " << timeout.count() << " ms waiting for " << what;
}
}  // namespace tessera_test
