#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <ros/console.h>

namespace tessera_test
{
// Records every rosconsole line of this process while it lives; debug lines
// are enabled for the package logger meanwhile.
class LogCapture : public ros::console::LogAppender
{
public:
  struct Line
  {
    ros::console::Level level;
    std::string text;
  };

  LogCapture();
  ~LogCapture() override;

  void log(ros::console::Level level, const char* str, const char* file, const char* function, int line) override;

  std::vector<Line> lines() const;
  // Number of lines exactly equal to `text` (at `level`, when given).
  size_t count(const std::string& text) const;
  size_t count(ros::console::Level level, const std::string& text) const;
  bool contains(const std::string& text) const
  {
    return count(text) > 0;
  }
  // Number of lines containing `fragment`.
  size_t countContaining(const std::string& fragment) const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};
}  // namespace tessera_test
