#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xmlrpcpp/XmlRpcServer.h>

namespace tessera_test
{
// Stands between one node and this process's rosmaster: a node started with
// "__master:=" + uri() makes every call of the master API through it, and it
// passes each on to the real master and hands back the answer. Meanwhile it
// counts the node's parameter reads (getParam, hasParam, searchParam,
// subscribeParam), by the resolved name the node asked for
// ("/corvid/servoj_time"), each with the time it came.
//
// Thread: its own, from construction to destruction; the counts may be read
// from any thread.
class MasterProxy
{
public:
  // On 127.0.0.1 and a port the system picks.
  MasterProxy();
  ~MasterProxy();

  MasterProxy(const MasterProxy&) = delete;
  MasterProxy& operator=(const MasterProxy&) = delete;

  std::string uri() const;

  struct Read
  {
    std::string method;  // "getParam", ...
    std::string name;
  };
  // Every parameter read so far, in order.
  std::vector<Read> reads() const;
  // How many of them were of `name`.
  size_t readsOf(const std::string& name) const;

private:
  class Forward;

  void record(const std::string& method, const std::string& name);

  XmlRpc::XmlRpcServer server_;
  std::vector<std::unique_ptr<Forward>> methods_;
  mutable std::mutex mutex_;
  std::vector<Read> reads_;
  std::atomic<bool> running_{ true };
  std::thread thread_;
};
}  // namespace tessera_test
