#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <iterator>
#include <optional>
#include <string>

// Keeps a line that repeats from flooding the log: of each cause, the first
// line goes out at once and then at most one per period, which says how many
// of its kind were held back since the one before. A cause is whatever tells
// two failures apart for the reader (a refusal's reason, a peer's address, an
// error text); a new cause is logged at once.
//
//   if (auto held = refusals_.admit("estop"))
//     ROS_ERROR("Robot is emergency stopped%s", held->c_str());
//
// The log text itself stays as it is, level included: what is added only
// follows it, so a search for the text still finds every line.
//
// Any thread; one lock, taken only when a line is about to be logged.
class LogThrottle
{
public:
  using Clock = std::chrono::steady_clock;

  // What repeats of one cause may cost: one line a second.
  static constexpr std::chrono::seconds DEFAULT_PERIOD{ 1 };
  // Lines of a loop that retries for as long as the controller is away (a
  // connection attempt every back-off pause): the first of an outage at
  // once, then a reminder a minute.
  static constexpr std::chrono::seconds RETRY_PERIOD{ 60 };

  explicit LogThrottle(Clock::duration period = DEFAULT_PERIOD) : period_(period)
  {
  }

  // Whether a line of `cause` is logged now. When it is, the text to append
  // to it: empty, or " (N more held back in the last T s)".
  std::optional<std::string> admit(const std::string& cause = std::string());

  // The next line of every cause goes out at once: what repeated has ended
  // (a connection that failed again and again is up). Held-back counts are
  // forgotten with it.
  void reset();

private:
  struct Cause
  {
    Clock::time_point logged;
    uint64_t held = 0;
  };

  // Causes are texts such as error strings, a handful in practice; past this
  // many the quiet ones are forgotten, so odd inputs cannot grow the table.
  static constexpr size_t MAX_CAUSES = 64;

  const Clock::duration period_;
  std::mutex mutex_;
  std::map<std::string, Cause> causes_;
};

// Inline, as the header-only pipeline uses it.
inline std::optional<std::string> LogThrottle::admit(const std::string& cause)
{
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = causes_.find(cause);
  if (found == causes_.end())
  {
    if (causes_.size() >= MAX_CAUSES)
    {
      for (auto it = causes_.begin(); it != causes_.end();)
        it = now - it->second.logged >= period_ ? causes_.erase(it) : std::next(it);
      if (causes_.size() >= MAX_CAUSES)
        causes_.clear();
    }
    causes_[cause].logged = now;
    return std::string();
  }

  Cause& seen = found->second;
  if (now - seen.logged < period_)
  {
    ++seen.held;
    return std::nullopt;
  }
  std::string note;
  if (seen.held > 0)
  {
    char text[96];
    std::snprintf(text, sizeof(text), " (%llu more held back in the last %.0f s)",
                  static_cast<unsigned long long>(seen.held), std::chrono::duration<double>(now - seen.logged).count());
    note = text;
  }
  seen.logged = now;
  seen.held = 0;
  return note;
}

inline void LogThrottle::reset()
{
  std::lock_guard<std::mutex> lock(mutex_);
  causes_.clear();
}
