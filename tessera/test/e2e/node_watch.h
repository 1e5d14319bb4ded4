#pragma once

// Whether a running node's topics flow, as a subscriber sees it.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "inbox.h"
#include "wait.h"

namespace tessera_e2e
{
// Messages published from now on: `count` of them, more than could have been
// on their way before.
template <typename M>
::testing::AssertionResult flowing(tessera_test::Inbox<M>& inbox, size_t count, const std::string& topic,
                                   std::chrono::milliseconds within = std::chrono::seconds(15))
{
  inbox.clear();
  return tessera_test::waitFor([&] { return inbox.size() >= count; },
                               std::to_string(count) + " new messages on " + topic, within);
}

}  // namespace tessera_e2e
