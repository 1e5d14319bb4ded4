/*
 * Collects the log lines of the process in memory, so that a test can ask later what was written.
 * rosconsole hands each line to `log`, and the queries read the same list; one mutex guards it,
 * since lines can come from several threads.
 */
#include "log_capture.h"

namespace tessera_test
{
LogCapture::LogCapture()
{
  ros::console::set_logger_level(ROSCONSOLE_DEFAULT_NAME, ros::console::levels::Debug);
  // Log statements cache whether they are enabled; without this call, those already run would keep
  // their old decision.
  ros::console::notifyLoggerLevelsChanged();
  ros::console::register_appender(this);
}

LogCapture::~LogCapture()
{
  ros::console::deregister_appender(this);
}

void LogCapture::log(ros::console::Level level, const char* str, const char*, const char*, int)
{
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({ level, str });
}

std::vector<LogCapture::Line> LogCapture::lines() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so the caller can walk it while other threads go on logging.
  return lines_;
}

size_t LogCapture::count(const std::string& text) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_)
    n += l.text == text;
  return n;
}

size_t LogCapture::count(ros::console::Level level, const std::string& text) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_)
    n += l.level == level && l.text == text;
  return n;
}

size_t LogCapture::countContaining(const std::string& fragment) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& l : lines_)
    n += l.text.find(fragment) != std::string::npos;
  return n;
}

void LogCapture::clear()
{
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}
}  // namespace tessera_test
