/*
 * Answers the listed ROS master API calls by making the same call to the real master and returning
 * its answer. One server thread runs the calls in turn, so a slow answer holds up the next call.
 * Parameter reads are noted before they are passed on, in a list that this thread extends and
 * other threads read under one mutex.
 */
#include "master_proxy.h"

#include <ros/master.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcServerMethod.h>

#include <stdexcept>

namespace tessera_test
{
namespace
{
// The methods of the ROS master API.
const char* const MASTER_METHODS[] = {
  "registerService",
  "unregisterService",
  "registerSubscriber",
  "unregisterSubscriber",
  "registerPublisher",
  "unregisterPublisher",
  "lookupNode",
  "getPublishedTopics",
  "getTopicTypes",
  "getSystemState",
  "getUri",
  "lookupService",
  "getPid",
  "deleteParam",
  "setParam",
  "getParam",
  "searchParam",
  "subscribeParam",
  "unsubscribeParam",
  "hasParam",
  "getParamNames",
};
const char* const READS[] = { "getParam", "hasParam", "searchParam", "subscribeParam" };
}  // namespace

// One method of the master API, passed on as it came.
class MasterProxy::Forward : public XmlRpc::XmlRpcServerMethod
{
public:
  // The base class registers the method with `server_` and removes it again on destruction, so the
  // server must outlive every Forward.
  Forward(const std::string& name, MasterProxy& proxy)
    : XmlRpc::XmlRpcServerMethod(name, &proxy.server_)
    , proxy_(proxy)
    , master_(ros::master::getHost().c_str(), static_cast<int>(ros::master::getPort()), "/")
  {
    for (const char* read : READS)
      counted_ = counted_ || name == read;
  }

  void execute(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result) override
  {
    // (caller id, key), or (caller id, caller's API, key) for subscribeParam.
    const int key = _name == "subscribeParam" ? 2 : 1;
    // A call that is too short, or whose key is not a string, is passed on uncounted.
    if (counted_ && params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > key &&
        params[key].getType() == XmlRpc::XmlRpcValue::TypeString)
      proxy_.record(_name, static_cast<std::string&>(params[key]));
    if (!master_.execute(_name.c_str(), params, result))
      result = XmlRpc::XmlRpcValue();
  }

private:
  MasterProxy& proxy_;
  XmlRpc::XmlRpcClient master_;
  bool counted_ = false;
};

MasterProxy::MasterProxy()
{
  for (const char* name : MASTER_METHODS)
    methods_.push_back(std::make_unique<Forward>(name, *this));
  // Port 0 lets the system choose. A failure throws before the thread exists, so there is nothing
  // to join.
  if (!server_.bindAndListen(0))
    throw std::runtime_error("the master proxy cannot listen");
  thread_ = std::thread([this] {
    // An idle round lasts about 0.05 s, which bounds how late the loop sees `running_` turn false.
    while (running_)
      server_.work(0.05);
  });
}

MasterProxy::~MasterProxy()
{
  running_ = false;
  // Joined first, so that the server is not shut down while the thread still works on it.
  thread_.join();
  server_.shutdown();
}

std::string MasterProxy::uri() const
{
  return "http://127.0.0.1:" + std::to_string(const_cast<XmlRpc::XmlRpcServer&>(server_).get_port()) + "/";
}

void MasterProxy::record(const std::string& method, const std::string& name)
{
  std::lock_guard<std::mutex> lock(mutex_);
  reads_.push_back({ method, name });
}

std::vector<MasterProxy::Read> MasterProxy::reads() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

size_t MasterProxy::readsOf(const std::string& name) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const Read& r : reads_)
    count += r.name == name ? 1 : 0;
  return count;
}
}  // namespace tessera_test
