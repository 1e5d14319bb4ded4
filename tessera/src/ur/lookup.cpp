/*
 * Runs getaddrinfo on a detached thread that stores its outcome under a mutex. The caller repeats
 * wait until it returns true, or calls abandon. An untaken list is freed by abandon if already
 * stored, otherwise by the thread.
 */
#include "lookup.h"

#include <cstring>
#include <thread>

std::shared_ptr<Lookup> Lookup::start(const std::string& host, const std::string& service, const addrinfo& hints)
{
  auto lookup = std::make_shared<Lookup>();
  // The captured shared_ptr keeps the mutex and fields alive after the caller drops its own.
  std::thread([lookup, host, service, hints] {
    addrinfo* result = nullptr;
    const int status = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &result);
    // Saved before later calls can overwrite this thread's errno; reason needs it for EAI_SYSTEM.
    const int error = errno;
    std::lock_guard<std::mutex> lock(lookup->mutex_);
    if (lookup->abandoned_)
    {
      if (status == 0)
        freeaddrinfo(result);
    }
    else
    {
      lookup->status_ = status;
      lookup->errno_ = error;
      lookup->result_ = status == 0 ? result : nullptr;
    }
    lookup->done_ = true;
    lookup->cv_.notify_all();
  }).detach();
  return lookup;
}

bool Lookup::wait(std::chrono::milliseconds slice, int& status, int& error, addrinfo** result)
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, slice, [this] { return done_; }))
    return false;
  status = status_;
  error = errno_;
  *result = result_;
  // Cleared so that a later abandon cannot free the caller's list.
  result_ = nullptr;
  return true;
}

void Lookup::abandon()
{
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
  if (result_)
    freeaddrinfo(result_);
  result_ = nullptr;
}

std::string Lookup::reason(int status, int error)
{
  return status == EAI_SYSTEM ? std::strerror(error) : gai_strerror(status);
}
