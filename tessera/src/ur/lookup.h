#pragma once

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

// A getaddrinfo that its caller may stop waiting for: the lookup of a host
// name takes as long as the system's resolver likes (its DNS time-outs and
// retries), and neither a stop nor a time-out of the caller's may wait for
// it. The lookup runs on a thread of its own; a caller that gives up leaves
// it to finish, and to free its result, alone.
class Lookup
{
public:
  static std::shared_ptr<Lookup> start(const std::string& host, const std::string& service, const addrinfo& hints);

  // True once the lookup is done, within `slice` at most, with getaddrinfo's
  // status and errno; the result then belongs to the caller.
  bool wait(std::chrono::milliseconds slice, int& status, int& error, addrinfo** result);

  // The caller waits no more; the result, whenever it comes, is freed.
  void abandon();

  // getaddrinfo's reason for `status` in words.
  static std::string reason(int status, int error);

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool abandoned_ = false;
  int status_ = 0;
  int errno_ = 0;
  addrinfo* result_ = nullptr;
};
