/*
 * Serves a line-based text protocol over TCP, turning command lines into supervisor calls and
 * one-line replies. The listening server hands each client to serve(), which sends the greeting,
 * cuts the byte stream into lines, records them under the mutex and, in Open mode, sends back what
 * answer() returns. The mode is atomic and read again for each line, so a change also reaches
 * clients already connected. stop() raises a flag that serve() and a waiting setMode() both watch.
 */
#include "dashboard.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "log.h"
#include "record.h"
#include "script.h"

namespace tessera_sim
{
namespace
{
constexpr const char* kGreeting = "Connected: Universal Robots Dashboard Server";
// Longer lines are not commands; the connection ends, as a guard against noise.
constexpr size_t kMaxLine = 4096;

std::string lower(std::string s)
{
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can become.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool sendLine(int fd, const std::string& text)
{
  // send() may take only part of the line, so the loop continues from the first unsent byte.
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the process.
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size())
  {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string seconds(double s)
{
  char buf[32];
  // %g drops trailing zeros, so 5.0 reads "5" and 0.5 reads "0.5".
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}
}  // namespace

// The major version is folded into three dialects: 5 and above give 5, 3 and 4 give 3, anything
// lower gives 1. The last callback tells the listening server whether the port is wanted, and
// reads mode_ afresh at each call.
DashboardServer::DashboardServer(const ControllerVersion& version, std::string address, Supervisor& supervisor,
                                 Mode mode)
  : version_(version)
  , generation_(version.major >= 5 ? 5 :
                version.major >= 3 ? 3 :
                                     1)
  , supervisor_(supervisor)
  , mode_(mode)
  , server_(
        "dashboard", std::move(address), kPort, 8,
        [](int fd) { return std::make_shared<ListeningServer::Connection>(fd); },
        [this](ListeningServer::Connection& c) { serve(c); }, [this] { return mode_ != Mode::Closed; })
{
}

DashboardServer::~DashboardServer()
{
  stop();
}

const char* DashboardServer::modeName(Mode mode)
{
  switch (mode)
  {
    case Mode::Open:
      return "open";
    case Mode::Closed:
      return "closed";
    case Mode::Silent:
      return "silent";
  }
  return "?";
}

bool DashboardServer::parseMode(const std::string& text, Mode& mode)
{
  // Comparing with modeName() keeps the spellings in one place. The match is case-sensitive, and
  // `mode` keeps its value when nothing matches.
  for (Mode m : { Mode::Open, Mode::Closed, Mode::Silent })
  {
    if (text == modeName(m))
    {
      mode = m;
      return true;
    }
  }
  return false;
}

bool DashboardServer::listen(std::string& error)
{
  // Starting Closed is a success with no port bound, so a false return means a real failure to
  // bind.
  if (mode_ == Mode::Closed)
    return true;
  if (!server_.listen(error))
  {
    error += " (dashboard)";
    return false;
  }
  return true;
}

void DashboardServer::start()
{
  server_.start();
  // setMode() waits for the port to close only once this is set; before that it would have no
  // running server to wait for.
  started_ = true;
}

void DashboardServer::stop()
{
  // Raised before the server is stopped, so that client loops leave at their next check and a
  // setMode() still waiting for the port gives up.
  stopping_ = true;
  server_.stop();
}

void DashboardServer::setMode(Mode mode)
{
  mode_ = mode;
  logLine(std::string("dashboard: ") + modeName(mode));
  if (mode != Mode::Closed)
    return;
  // Returns once the port refuses connections, so the caller can rely on it.
  while (!stopping_ && started_ && server_.listening())
    usleep(2000);
  // Clients are ended only after the wait, so those accepted while the port was still closing are
  // included.
  server_.endAll();
}

void DashboardServer::serve(ListeningServer::Connection& client)
{
  logLine("dashboard: client connected");
  std::string pending;
  bool open = sendLine(client.fd(), kGreeting);
  char buf[1024];
  while (open && !stopping_)
  {
    ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0)
      break;
    // One recv() can bring part of a line or several lines, so bytes collect here until a newline
    // completes a command.
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while (open && (nl = pending.find('\n')) != std::string::npos)
    {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      {
        // The line is recorded before it is answered, so a client that has its reply can rely on
        // finding the command in received(). The lock is released before answer() runs, which
        // keeps readers of the record from waiting on the supervisor.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({ monotonicNow(), line });
      }
      if (mode_ != Mode::Open)
        continue;
      bool quit = false;
      // answer() runs first and sets `quit`, which is read only after the send, so the client
      // still gets "Disconnected" before the loop ends.
      open = sendLine(client.fd(), answer(line, quit)) && !quit;
    }
    // Only the unfinished remainder is measured here; a burst of many short commands has already
    // been taken out.
    if (pending.size() > kMaxLine)
      break;
  }
  ::shutdown(client.fd(), SHUT_RDWR);
  logLine("dashboard: client disconnected");
}

std::vector<DashboardServer::Received> DashboardServer::received() const
{
  // Returns a copy made under the lock, so the caller can walk it while clients add more.
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void DashboardServer::clearReceived()
{
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
}

size_t DashboardServer::clients() const
{
  return server_.connections();
}

std::string DashboardServer::answer(const std::string& raw, bool& quit)
{
  // Brings the supervisor up to date first, so the states tested and reported below are current.
  supervisor_.advance();
  quit = false;
  const std::string line = trim(raw);
  const std::string command = lower(line);
  // The text after a command word, as given.
  std::string argument;
  // Matches a word followed by a space and text, without regard to case. The argument is cut from
  // `line`, not from the lowered copy, so "LOAD Pick.urp" gives "Pick.urp"; a bare "load" does not
  // match.
  auto with = [&](const std::string& word) {
    if (command.compare(0, word.size(), word) != 0 || command.size() <= word.size() || command[word.size()] != ' ')
      return false;
    argument = trim(line.substr(word.size() + 1));
    return true;
  };
  auto failed = [&] { return "Failed to execute: " + line; };
  std::string path;

  if (generation_ >= 3)
  {
    if (command == "power on")
      return supervisor_.powerOn() ? "Powering on" : failed();
    if (command == "power off")
    {
      supervisor_.powerOff();
      return "Powering off";
    }
    if (command == "brake release")
      return supervisor_.brakeRelease() ? "Brake releasing" : failed();
    if (command == "safetymode")
      return "Safetymode: " + supervisor_.safetyModeName();
    if (command == "unlock protective stop")
    {
      switch (supervisor_.unlockProtectiveStop())
      {
        case Supervisor::Unlock::Released:
          return "Protective stop releasing";
        case Supervisor::Unlock::TooSoon:
          return "Cannot unlock protective stop until " + seconds(supervisor_.protectiveStopHold()) +
                 "s after occurrence. Always inspect cause of protective stop before unlocking";
        case Supervisor::Unlock::NotPossible:
          return failed();
      }
    }
    if (command == "close safety popup")
      return "closing safety popup";
    if (command == "isprogramsaved")
    {
      std::string loaded = supervisor_.loadedProgram();
      // Only the file name is reported: "/programs/a.urp" gives "true a.urp". Without a slash,
      // rfind() returns npos, which wraps to 0 when 1 is added, and the whole name is kept.
      return loaded.empty() ? "false" : "true " + loaded.substr(loaded.rfind('/') + 1);
    }
    if (command == "polyscopeversion")
      return "URSoftware " + version_.text() + " (tessera_sim)";
    // Must be tested before the plain "load" below, which would otherwise take "installation ..."
    // as a program name.
    if (with("load installation"))
      return supervisor_.loadInstallation(argument, path) ? "Loading installation: " + path : "File not found: " + path;
  }
  if (generation_ >= 5)
  {
    if (command == "is in remote control")
      return "true";
    if (command == "get operational mode")
      return "NONE";
  }

  if (with("load"))
  {
    switch (supervisor_.load(argument, path))
    {
      case Supervisor::Load::Loaded:
        return "Loading program: " + path;
      case Supervisor::Load::NotFound:
        return "File not found: " + path;
      case Supervisor::Load::Busy:
        return "Error while loading program: " + path;
    }
  }
  if (command == "play")
    return supervisor_.play() ? "Starting program" : failed();
  if (command == "pause")
    return supervisor_.pause() ? "Pausing program" : failed();
  if (command == "stop")
    return supervisor_.stop() ? "Stopped" : failed();
  if (command == "running")
  {
    std::string program;
    // Any state other than PLAYING counts as not running.
    return std::string("Program running: ") + (supervisor_.programState(program) == "PLAYING" ? "true" : "false");
  }
  if (command == "get loaded program")
  {
    std::string loaded = supervisor_.loadedProgram();
    return loaded.empty() ? "No program loaded" : "Loaded program: " + loaded;
  }
  if (command == "programstate")
  {
    std::string program;
    std::string state = supervisor_.programState(program);
    return state + " " + program;
  }
  if (command == "robotmode")
    return "Robotmode: " + supervisor_.robotModeName();
  // Popup and log texts are acknowledged but not kept apart from the recorded command line.
  if (command == "popup" || with("popup"))
    return "showing popup";
  if (command == "close popup")
    return "closing popup";
  if (with("addtolog"))
    return "Added log message";
  if (command == "quit")
  {
    quit = true;
    return "Disconnected";
  }
  // Powers the arm off but leaves `quit` false, so the connection stays open, unlike after "quit".
  if (command == "shutdown")
  {
    supervisor_.powerOff();
    return "Shutting down";
  }
  // Also reached by commands of a newer generation, which were skipped above. The text is quoted
  // back trimmed but in its own case.
  return "could not understand: '" + line + "'";
}
}  // namespace tessera_sim
