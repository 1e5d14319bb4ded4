#include "tessera/ur/dashboard_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ros/console.h>

#include "tessera/ur/backoff.h"

namespace
{
using Clock = std::chrono::steady_clock;

// Slice of every wait on the socket, in which a stop is noticed.
constexpr std::chrono::milliseconds SLICE{ 50 };
// No dashboard answer comes near this; more without a line end is not the dashboard.
constexpr size_t MAX_LINE = 4096;

// Timeout for one poll: 120 ms left gives 50, 20 ms left gives 20, a deadline already passed gives
// 0. The lower bound matters because poll takes a negative timeout as "wait for ever".
int sliceMs(Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, std::min(left, SLICE).count()));
}

std::string seconds(std::chrono::milliseconds d)
{
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// Printable, for a line that came from the other end.
std::string printable(const std::string& text)
{
  std::string out = "'";
  for (unsigned char c : text)
  {
    if (c < 0x20 || c == 0x7f)
    {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
    else
      out.push_back(static_cast<char>(c));
  }
  return out + "'";
}
}  // namespace

// One connection to the server on the client's stream, owned by the
// connection thread: a line reader over what arrives. Every wait is bounded
// by a deadline and looks at `stop` every slice.
class DashboardClient::Connection
{
public:
  // TimedOut comes without an error text, so the caller words it; Failed comes with one.
  enum class Read
  {
    Line,
    TimedOut,
    Failed
  };

  Connection(URStream& stream, const std::atomic<bool>& stop) : stream_(stream), stop_(stop)
  {
  }
  // The connection goes with it; the stream stays for the next one.
  ~Connection()
  {
    stream_.disconnect();
  }

  // Within the stream's connect time-out; the socket's lines say why not.
  bool open(std::string& error)
  {
    if (stream_.connect(&stop_))
      return true;
    error = stream_.setupError().empty() ? "the connection attempt failed" : stream_.setupError();
    return false;
  }

  // A few bytes into an otherwise idle connection: the system takes them at once.
  bool send(const std::string& line, std::string& error)
  {
    const std::string bytes = line + "\n";
    size_t written = 0;
    if (stream_.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), written))
      return true;
    error = "the connection failed while sending";
    return false;
  }

  // One line, without its line end ("\n" or "\r\n").
  Read readLine(std::string& line, Clock::time_point deadline, std::string& error)
  {
    for (;;)
    {
      if (takeLine(line))
        return Read::Line;
      if (buffer_.size() > MAX_LINE)
      {
        error = "the server sent more than " + std::to_string(MAX_LINE) + " bytes without a line end";
        return Read::Failed;
      }
      if (stop_)
      {
        error = "the node is shutting down";
        return Read::Failed;
      }
      if (Clock::now() >= deadline)
        return Read::TimedOut;
      pollfd p{ stream_.getSocketFD(), POLLIN, 0 };
      int ready = ::poll(&p, 1, sliceMs(deadline));
      if (ready < 0 && errno != EINTR)
      {
        error = std::strerror(errno);
        return Read::Failed;
      }
      if (ready > 0 && !receive(error))
        return Read::Failed;
    }
  }

  // Between commands: takes what has arrived without waiting. False when the
  // server ended the connection; `unexpected` gets any whole line it sent
  // unasked.
  bool idle(std::string& unexpected, std::string& error)
  {
    pollfd p{ stream_.getSocketFD(), POLLIN, 0 };
    if (::poll(&p, 1, 0) > 0 && !receive(error))
      return false;
    unexpected.clear();
    std::string line;
    while (takeLine(line))
      unexpected += (unexpected.empty() ? "" : " ") + printable(line);
    return true;
  }

private:
  bool receive(std::string& error)
  {
    uint8_t buf[1024];
    size_t n = 0;
    if (stream_.readSome(buf, sizeof buf, n))
    {
      buffer_.append(reinterpret_cast<const char*>(buf), n);
      return true;
    }
    const int failure = stream_.receiveError();
    if (failure == EAGAIN || failure == EWOULDBLOCK || failure == EINTR)
      return true;
    error = failure == 0 ? "the server ended the connection" :
                           std::string("receiving failed: ") + std::strerror(failure);
    return false;
  }

  // With "a\r\nb" in the buffer this yields "a" and leaves "b" for later. An empty line counts as
  // a line.
  bool takeLine(std::string& line)
  {
    size_t end = buffer_.find('\n');
    if (end == std::string::npos)
      return false;
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    return true;
  }

  URStream& stream_;
  const std::atomic<bool>& stop_;
  std::string buffer_;
};

// Shared by the caller and the connection thread. The flags change under mutex_, and the answer is
// valid once done is set.
struct DashboardClient::Request
{
  std::string line;
  Clock::time_point deadline;
  bool sent = false;
  bool done = false;
  bool abandoned = false;  // the caller has given up; not to be sent any more
  Answer answer;
};

DashboardClient::DashboardClient(const std::string& host, int port, std::chrono::milliseconds answer_timeout,
                                 std::chrono::nanoseconds second)
  : address_(host + ":" + std::to_string(port))
  , answer_timeout_(answer_timeout)
  , second_(second)
  // Answers are awaited with poll, never by a blocking receive.
  , stream_(host, port, LinkTimeouts{ answer_timeout, std::chrono::milliseconds(0) })
  , unavailable_("not connected yet")
{
}

DashboardClient::~DashboardClient()
{
  stop();
}

// To be called once: assigning to thread_ while it still runs a thread would terminate the
// process. Before this, call answers NotSent at once.
void DashboardClient::start()
{
  thread_ = std::thread([this] { run(); });
}

void DashboardClient::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    link_ = Link::Stopped;
    unavailable_ = "the node is shutting down";
  }
  wake_.notify_all();
  answered_.notify_all();
  if (thread_.joinable())
    thread_.join();
  failWaiting("the node is shutting down");
}

bool DashboardClient::connected() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return link_ == Link::Connected;
}

bool DashboardClient::waitConnected(Clock::time_point deadline)
{
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait_until(lock, deadline, [this] { return link_ == Link::Connected || link_ == Link::Stopped; });
  return link_ == Link::Connected;
}

std::string DashboardClient::noAnswer(const std::string& line) const
{
  return "No answer from the dashboard server at " + address_ + " to '" + line + "' within " +
         seconds(answer_timeout_) + ": whether the controller carried it out is not known";
}

std::string DashboardClient::notSent(const std::string& reason, const std::string& line) const
{
  return "No connection to the dashboard server at " + address_ + " (" + reason + "); '" + line + "' was not sent";
}

DashboardClient::Answer DashboardClient::call(const std::string& line)
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (link_ == Link::Stopped || link_ == Link::Unavailable)
    return { Answer::Status::NotSent, notSent(unavailable_, line) };
  auto request = std::make_shared<Request>();
  request->line = line;
  request->deadline = Clock::now() + answer_timeout_;
  requests_.push_back(request);
  wake_.notify_all();
  answered_.wait_until(lock, request->deadline, [&] { return request->done; });
  if (request->done)
    return request->answer;
  // The connection thread gives up at the same deadline; whoever is first
  // decides, and a request not yet sent stays unsent.
  request->abandoned = true;
  if (request->sent)
    return { Answer::Status::NoAnswer, noAnswer(line) };
  requests_.erase(std::remove(requests_.begin(), requests_.end(), request), requests_.end());
  if (link_ == Link::Connected)
    return { Answer::Status::NotSent, "The dashboard server at " + address_ + " did not take '" + line + "' within " +
                                          seconds(answer_timeout_) +
                                          " (it was busy with the commands before it); not sent" };
  return { Answer::Status::NotSent,
           notSent("none made within " + seconds(answer_timeout_) + "; " + unavailable_, line) };
}

void DashboardClient::failWaiting(const std::string& reason)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& request : requests_)
  {
    request->done = true;
    request->answer = { Answer::Status::NotSent, notSent(reason, request->line) };
  }
  requests_.clear();
  answered_.notify_all();
}

void DashboardClient::setLink(Link link, const std::string& why)
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ == Link::Stopped)
      return;
    link_ = link;
    if (!why.empty())
      unavailable_ = why;
  }
  answered_.notify_all();
}

bool DashboardClient::pause(std::chrono::seconds length)
{
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, length.count() * second_, [this] { return link_ == Link::Stopped; });
}

void DashboardClient::run()
{
  Backoff backoff;
  // An outage is reported once, when it begins.
  bool reported = false;
  while (!stopping_)
  {
    std::string error;
    std::string greeting;
    bool opened = false;
    bool lasted = false;
    {
      Connection connection(stream_, stopping_);
      opened = connection.open(error);
      if (opened)
      {
        Connection::Read read = connection.readLine(greeting, Clock::now() + answer_timeout_, error);
        if (read == Connection::Read::TimedOut)
          error = "no greeting within " + seconds(answer_timeout_);
        opened = read == Connection::Read::Line;
      }
      if (opened && !stopping_)
      {
        ROS_INFO("Dashboard server at %s: %s", address_.c_str(), greeting.c_str());
        backoff.succeeded();
        reported = false;
        setLink(Link::Connected);
        const Clock::time_point up = Clock::now();
        serve(connection, error);
        lasted = Clock::now() - up >= Backoff::FIRST;
      }
    }
    if (stopping_)
      break;

    if (!opened)
    {
      setLink(Link::Unavailable, error);
      failWaiting(error);
      if (!reported)
        ROS_WARN("Dashboard server at %s cannot be used: %s. The corvid/dashboard services fail until it can; "
                 "trying again in %ld s, then every %ld s",
                 address_.c_str(), error.c_str(), static_cast<long>(backoff.pause().count()),
                 static_cast<long>(Backoff::CEILING.count()));
      else
        ROS_DEBUG("Dashboard server at %s cannot be used: %s; trying again in %ld s", address_.c_str(), error.c_str(),
                  static_cast<long>(backoff.pause().count()));
      reported = true;
      if (!pause(backoff.pause()))
        break;
      backoff.failed();
      continue;
    }

    // Commands that wait stay queued for the next connection, made at once:
    // the server answered a moment ago. Only a connection that ends as soon
    // as it is made (a server that greets and hangs up) waits the pause, so
    // that such a server is not hammered.
    setLink(Link::Connecting, error);
    const long pause_s = lasted ? 0 : static_cast<long>(backoff.pause().count());
    if (auto held = ended_log_.admit(error))
      ROS_WARN("Dashboard connection to %s ended: %s; connecting again in %ld s%s", address_.c_str(), error.c_str(),
               pause_s, held->c_str());
    if (!lasted)
    {
      if (!pause(backoff.pause()))
        break;
      backoff.failed();
    }
  }
}

void DashboardClient::serve(Connection& connection, std::string& why)
{
  for (;;)
  {
    std::shared_ptr<Request> request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, SLICE, [this] { return link_ == Link::Stopped || !requests_.empty(); });
      if (link_ == Link::Stopped)
      {
        why = "the node is shutting down";
        return;
      }
      while (!requests_.empty() && !request)
      {
        request = requests_.front();
        requests_.pop_front();
        if (request->abandoned)
          request.reset();
      }
      if (request)
        request->sent = true;
    }

    std::string unexpected;
    if (!connection.idle(unexpected, why))
    {
      // Not sent yet: it goes first on the next connection.
      if (request)
      {
        std::lock_guard<std::mutex> lock(mutex_);
        request->sent = false;
        if (!request->abandoned)
          requests_.push_front(request);
      }
      return;
    }
    if (!unexpected.empty())
      ROS_WARN("Dashboard server at %s sent lines nobody asked for, ignored: %s", address_.c_str(), unexpected.c_str());
    if (!request)
      continue;

    std::string error;
    std::string answer;
    Answer result;
    bool keep = true;
    if (!connection.send(request->line, error))
    {
      result = { Answer::Status::NoAnswer,
                 "Sending '" + request->line + "' to the dashboard server at " + address_ + " failed (" + error + ")" };
      why = error;
      keep = false;
    }
    else
    {
      switch (connection.readLine(answer, request->deadline, error))
      {
        case Connection::Read::Line:
          result = { Answer::Status::Answered, answer };
          break;
        case Connection::Read::TimedOut:
          result = { Answer::Status::NoAnswer, noAnswer(request->line) };
          why = "no answer to '" + request->line + "' within " + seconds(answer_timeout_);
          keep = false;
          break;
        case Connection::Read::Failed:
          result = { Answer::Status::NoAnswer, "The dashboard server at " + address_ + " did not answer '" +
                                                   request->line + "' (" + error +
                                                   "): whether the controller carried it out is not known" };
          why = error;
          keep = false;
          break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request->answer = result;
      request->done = true;
    }
    answered_.notify_all();
    if (!keep)
      return;
  }
}
