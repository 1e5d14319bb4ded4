/*
 * Keeps one TCP connection to the dashboard server on a thread of its own and lets other threads
 * send lines through it. call queues a Request and sleeps until the connection thread has filled
 * in the answer or the deadline passes. run connects, reads the greeting and hands over to serve,
 * which works off the queue one request at a time; when the connection ends, the queued requests
 * are failed and run connects again after a pause. mutex_ guards the queue and the connection
 * state, wake_ rouses the connection thread and answered_ the callers.
 */
#include "tessera/ur/dashboard_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <ros/console.h>

namespace
{
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds FIRST_PAUSE{ 1 };
constexpr std::chrono::seconds PAUSE_CEILING{ 120 };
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

// One TCP connection to the server, owned by the connection thread. Every
// wait is bounded by a deadline and looks at `stop` every slice.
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

  explicit Connection(const std::atomic<bool>& stop) : stop_(stop)
  {
  }
  ~Connection()
  {
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool open(const std::string& host, int port, Clock::time_point deadline, std::string& error)
  {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0)
    {
      error = std::string("the address does not resolve (") + gai_strerror(resolved) + ")";
      return false;
    }
    error = "no address to connect to";
    // The addresses are tried in turn until one connects. They share one deadline, and the error
    // that remains is that of the last attempt.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next)
    {
      // Non-blocking, so that connect returns at once and the waiting is done in poll, where the
      // deadline and a stop are looked at.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0)
      {
        error = std::strerror(errno);
        continue;
      }
      if (connectWithin(fd, a->ai_addr, a->ai_addrlen, deadline, error))
        fd_ = fd;
      else
        ::close(fd);
    }
    freeaddrinfo(found);
    if (fd_ < 0)
      return false;
    int one = 1;
    // Commands are short single lines; without this the kernel may hold one back to join it with
    // later data.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool send(const std::string& line, Clock::time_point deadline, std::string& error)
  {
    const std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size())
    {
      if (!wait(POLLOUT, deadline, error))
        return false;
      // The kernel may take only part of the bytes, so the rest goes out in the next round.
      // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise
      // SIGPIPE would by default end the process.
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        continue;
      if (n <= 0)
      {
        error = std::string("sending failed: ") + std::strerror(errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One line, without its line end ("\n" or "\r\n").
  Read readLine(std::string& line, Clock::time_point deadline, std::string& error)
  {
    for (;;)
    {
      // The buffer is looked at before the stop and the deadline, so a line that has already
      // arrived is still delivered. One receive may also have brought several lines.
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
      pollfd p{ fd_, POLLIN, 0 };
      int ready = ::poll(&p, 1, sliceMs(deadline));
      if (ready < 0 && errno != EINTR)
      {
        error = std::strerror(errno);
        return Read::Failed;
      }
      // poll also reports a hang-up or a socket error as ready; receive then finds out which it
      // is.
      if (ready > 0 && !receive(error))
        return Read::Failed;
    }
  }

  // Between commands: takes what has arrived without waiting. False when the
  // server ended the connection; `unexpected` gets any whole line it sent
  // unasked.
  bool idle(std::string& unexpected, std::string& error)
  {
    pollfd p{ fd_, POLLIN, 0 };
    // One call takes at most 1024 bytes; anything beyond that waits for the next call. An
    // incomplete line stays in buffer_ until its end arrives.
    if (::poll(&p, 1, 0) > 0 && !receive(error))
      return false;
    unexpected.clear();
    std::string line;
    while (takeLine(line))
      unexpected += (unexpected.empty() ? "" : " ") + printable(line);
    return true;
  }

private:
  // The descriptor stays the caller's, which closes it on failure.
  bool connectWithin(int fd, sockaddr* address, socklen_t length, Clock::time_point deadline, std::string& error)
  {
    if (::connect(fd, address, length) == 0)
      return true;
    if (errno != EINPROGRESS)
    {
      error = std::strerror(errno);
      return false;
    }
    for (;;)
    {
      if (stop_)
      {
        error = "the node is shutting down";
        return false;
      }
      if (Clock::now() >= deadline)
      {
        error = "no answer to the connection attempt";
        return false;
      }
      pollfd p{ fd, POLLOUT, 0 };
      int ready = ::poll(&p, 1, sliceMs(deadline));
      if (ready < 0 && errno != EINTR)
      {
        error = std::strerror(errno);
        return false;
      }
      // Writable means only that the attempt has ended, well or badly; SO_ERROR holds the outcome,
      // with 0 for a connection that stands.
      if (ready > 0)
      {
        int failure = 0;
        socklen_t len = sizeof failure;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &len) != 0)
          failure = errno;
        if (failure == 0)
          return true;
        error = std::strerror(failure);
        return false;
      }
    }
  }

  // The timeout text speaks of sending, which is what this wait is used for; readLine has a
  // polling loop of its own.
  bool wait(short events, Clock::time_point deadline, std::string& error)
  {
    for (;;)
    {
      if (stop_)
      {
        error = "the node is shutting down";
        return false;
      }
      if (Clock::now() >= deadline)
      {
        error = "the server took no data in time";
        return false;
      }
      pollfd p{ fd_, events, 0 };
      int ready = ::poll(&p, 1, sliceMs(deadline));
      if (ready > 0)
        return true;
      if (ready < 0 && errno != EINTR)
      {
        error = std::strerror(errno);
        return false;
      }
    }
  }

  // True means that the connection still stands, not that bytes arrived: an interrupted or empty
  // read is true as well, and the caller simply polls again.
  bool receive(std::string& error)
  {
    char buf[1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0)
    {
      buffer_.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return true;
    error = n == 0 ? "the server ended the connection" : std::string("receiving failed: ") + std::strerror(errno);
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

  const std::atomic<bool>& stop_;
  int fd_ = -1;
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
  : host_(host)
  , port_(port)
  , address_(host + ":" + std::to_string(port))
  , answer_timeout_(answer_timeout)
  , second_(second)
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
    // The flags are set under the mutex so that a thread between testing its condition and falling
    // asleep cannot miss the notification. stopping_ is the flag the Connection reads without the
    // lock; stopped_ serves the waits on the condition variables.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopped_ = true;
    connected_ = false;
    unavailable_ = "the node is shutting down";
  }
  wake_.notify_all();
  answered_.notify_all();
  // The lock has to be free by now, because the connection thread takes it on its way out. A
  // second stop finds nothing to join and does no harm.
  if (thread_.joinable())
    thread_.join();
  failWaiting({ Answer::Status::NotSent, "the node is shutting down" });
}

bool DashboardClient::connected() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// Returns early with false when the client is stopped, and at once when the connection already
// stands.
bool DashboardClient::waitConnected(Clock::time_point deadline)
{
  std::unique_lock<std::mutex> lock(mutex_);
  answered_.wait_until(lock, deadline, [this] { return connected_ || stopped_; });
  return connected_;
}

std::string DashboardClient::noAnswer(const std::string& line) const
{
  return "No answer from the dashboard server at " + address_ + " to '" + line + "' within " +
         seconds(answer_timeout_) + ": whether the controller carried it out is not known";
}

DashboardClient::Answer DashboardClient::call(const std::string& line)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // Tested under the same lock as the queueing below. run clears connected_ before it fails the
  // queue, so no request can slip in after that and be left behind.
  if (!connected_)
    return { Answer::Status::NotSent, "No connection to the dashboard server at " + address_ + " (" + unavailable_ +
                                          "); '" + line + "' was not sent" };
  // Shared ownership, because the caller may give up and return while the connection thread still
  // works on the request.
  auto request = std::make_shared<Request>();
  request->line = line;
  // The deadline includes the time in the queue: with a timeout of 2 s and 1.5 s spent behind
  // another command, 0.5 s remain for sending and the answer.
  request->deadline = Clock::now() + answer_timeout_;
  requests_.push_back(request);
  wake_.notify_all();
  answered_.wait_until(lock, request->deadline, [&] { return request->done; });
  if (request->done)
    return request->answer;
  // The connection thread gives up at the same deadline; whoever is first
  // decides, and a request not yet sent stays unsent.
  request->abandoned = true;
  if (!request->sent)
    return { Answer::Status::NotSent, "The dashboard server at " + address_ + " did not take '" + line + "' within " +
                                          seconds(answer_timeout_) +
                                          " (it was busy with the commands before it); not sent" };
  return { Answer::Status::NoAnswer, noAnswer(line) };
}

// Reaches only requests still in the queue. One that serve has taken out gets its answer there, so
// NotSent is true for those failed here.
void DashboardClient::failWaiting(const Answer& answer)
{
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& request : requests_)
  {
    request->done = true;
    request->answer = answer;
  }
  requests_.clear();
  answered_.notify_all();
}

// False when the client was stopped, which tells run to end.
bool DashboardClient::pause(std::chrono::seconds length)
{
  std::unique_lock<std::mutex> lock(mutex_);
  // second_ is the length of one counted second: with 1 ms there, a pause of 4 s lasts 4 ms.
  return !wake_.wait_for(lock, length.count() * second_, [this] { return stopped_; });
}

void DashboardClient::run()
{
  std::chrono::seconds pause_length = FIRST_PAUSE;
  // An outage is reported once, when it begins.
  bool reported = false;
  while (!stopping_)
  {
    // Each attempt gets a new Connection, so bytes left over from the old one cannot pass for an
    // answer on the new one.
    Connection connection(stopping_);
    std::string error;
    std::string greeting;
    const Clock::time_point deadline = Clock::now() + answer_timeout_;
    bool opened = connection.open(host_, port_, deadline, error);
    if (opened)
    {
      // The server speaks first. Left unread, its greeting would be taken for the answer to the
      // first command. Connecting and greeting share one deadline.
      Connection::Read read = connection.readLine(greeting, deadline, error);
      if (read == Connection::Read::TimedOut)
        error = "no greeting within " + seconds(answer_timeout_);
      opened = read == Connection::Read::Line;
    }
    if (stopping_)
      break;
    if (!opened)
    {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        unavailable_ = error;
      }
      if (!reported)
        ROS_WARN("Dashboard server at %s cannot be used: %s. The corvid/dashboard services fail until it can; "
                 "trying again in %ld s, then less often",
                 address_.c_str(), error.c_str(), static_cast<long>(pause_length.count()));
      else
        ROS_DEBUG("Dashboard server at %s cannot be used: %s; trying again in %ld s", address_.c_str(), error.c_str(),
                  static_cast<long>(pause_length.count()));
      reported = true;
      if (!pause(pause_length))
        break;
      // The pauses run 1, 2, 4 and so on up to 64 s; doubling that gives 128, above the ceiling of
      // 120, so they stay at 64.
      if (pause_length * 2 <= PAUSE_CEILING)
        pause_length *= 2;
      continue;
    }

    ROS_INFO("Dashboard server at %s: %s", address_.c_str(), greeting.c_str());
    pause_length = FIRST_PAUSE;
    reported = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A stop may have come since the test above; a plain true would then let callers queue
      // requests that nobody serves.
      connected_ = !stopped_;
    }
    answered_.notify_all();

    std::string why;
    serve(connection, why);
    {
      // This has to come before failWaiting: from here on call refuses new requests, so the queue
      // stays empty once it is cleared.
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
      unavailable_ = why;
    }
    failWaiting({ Answer::Status::NotSent,
                  "No connection to the dashboard server at " + address_ + " (" + why + "); not sent" });
    if (stopping_)
      break;
    ROS_WARN("Dashboard connection to %s ended: %s; connecting again in %ld s", address_.c_str(), why.c_str(),
             static_cast<long>(pause_length.count()));
    // The warning above has announced this outage, so failed attempts to reconnect go to the debug
    // log.
    reported = true;
    if (!pause(pause_length))
      break;
  }
}

// Returns when the connection is of no more use or the client stops, with the reason in `why`.
void DashboardClient::serve(Connection& connection, std::string& why)
{
  for (;;)
  {
    std::shared_ptr<Request> request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Wakes every slice even without a request, so that idle below notices a server that has
      // hung up while nobody sends anything.
      wake_.wait_for(lock, SLICE, [this] { return stopped_ || !requests_.empty(); });
      if (stopped_)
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
      // Set under the same lock in which abandoned was tested, so call sees either an unsent
      // request it can still withdraw or one that is on its way.
      if (request)
        request->sent = true;
    }

    std::string unexpected;
    // Also empties the buffer of whole lines before a command goes out; one left there would be
    // read as the answer to it.
    if (!connection.idle(unexpected, why))
    {
      if (request)
        request->answer = { Answer::Status::NotSent, "No connection to the dashboard server at " + address_ + " (" +
                                                         why + "); '" + request->line + "' was not sent" };
      std::lock_guard<std::mutex> lock(mutex_);
      if (request)
        request->done = true;
      answered_.notify_all();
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
    if (!connection.send(request->line, request->deadline, error))
    {
      // Not NotSent, since part of the line may have left before the failure.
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
          // The connection is given up after a timeout: answers carry no mark of their command, so
          // a late one would be taken for the answer to the next.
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
