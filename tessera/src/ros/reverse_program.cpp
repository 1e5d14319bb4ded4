#include "tessera/ros/reverse_program.h"

#include <ros/console.h>

#include "program_template.h"

ReverseProgram::ReverseProgram(const URStream& stream) : stream_(stream)
{
}

void ReverseProgram::setProgram(std::string text, std::string placeholder, std::string address)
{
  template_ = std::move(text);
  placeholder_ = std::move(placeholder);
  address_ = std::move(address);
  learnt_on_ = stream_.connections();
  fill();
}

const std::string& ReverseProgram::current()
{
  const uint64_t connection = stream_.connections();
  // Read before the address: a connection made meanwhile is noticed next time.
  if (connection != learnt_on_ && stream_.getState() == SocketState::Connected)
  {
    // Empty when the stream is down right now; the upload then fails, and
    // the next one tries again.
    const std::string address = stream_.getIP();
    if (!address.empty())
    {
      learnt_on_ = connection;
      if (address != address_)
      {
        ROS_INFO("The robot reaches this host at %s", address.c_str());
        address_ = address;
        fill();
      }
    }
  }
  return text_;
}

void ReverseProgram::fill()
{
  text_ = template_;
  replaceFirst(text_, placeholder_, address_);
}
