#include "scheduler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <ctime>

#include "../realtime.h"
#include "../record.h"

namespace tessera_sim
{
namespace urscript
{
struct Strand::Thread
{
  enum class State
  {
    New,
    Running,
    Sleeping,
    Io,
    Joining,
    Finished
  };
  int id = 0;
  State state = State::New;
  int64_t wake = 0;  // Sleeping: the step it is due; Io: the deadline
  int fd = -1;
  short events = 0;
  std::function<Readiness()> check;
  bool io_ready = false;
  Wake result = Wake::Ready;
  int join_target = -1;
  std::atomic<bool> killed{ false };
  int64_t last_run = -1;       // the step it last ran in
  int64_t finished_at = 0;     // the step it ended in
  int statements = 0;          // since it last took controller time
  std::condition_variable cv;  // its turn
  std::thread os;
  std::function<void(Strand&)> body;
};

namespace
{
timespec interval(double seconds)
{
  if (seconds < 0)
    seconds = 0;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  return ts;
}
}  // namespace

Scheduler::Scheduler(double origin, double period, bool one_step)
  : origin_(origin), period_(period), one_step_(one_step)
{
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Scheduler::~Scheduler()
{
  stop();
  for (auto& t : threads_)
    if (t->os.joinable())
      t->os.join();
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

int64_t Scheduler::stepNow() const
{
  // A hair of slack: a wake-up at the step's own time counts as that step.
  return static_cast<int64_t>(std::floor((monotonicNow() - origin_) / period_ + 1e-6));
}

int64_t Scheduler::stepsFor(double seconds) const
{
  if (!(seconds > 0))
    return 1;
  const double steps = std::ceil(seconds / period_ - 1e-6);
  return steps < 1 ? 1 : steps > 1e12 ? static_cast<int64_t>(1e12) : static_cast<int64_t>(steps);
}

void Scheduler::stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  loop_cv_.notify_one();
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0)
  {
    // The counter is full: the loop is woken already.
  }
}

bool Scheduler::endingLocked(const Thread& t) const
{
  return stopping_ || t.killed;
}

int Scheduler::startLocked(std::function<void(Strand&)> body)
{
  if (stopping_)
    return -1;
  auto t = std::make_unique<Thread>();
  t->id = static_cast<int>(threads_.size());
  t->body = std::move(body);
  Thread& ref = *t;
  threads_.push_back(std::move(t));
  ref.os = std::thread([this, &ref] { threadMain(ref); });
  return ref.id;
}

void Scheduler::threadMain(Thread& t)
{
  preferRealtime();
  std::unique_lock<std::mutex> lock(mutex_);
  t.cv.wait(lock, [&] { return running_ == t.id; });
  t.state = Thread::State::Running;
  if (!endingLocked(t))
  {
    lock.unlock();
    Strand strand(*this, t);
    t.body(strand);
    lock.lock();
  }
  t.state = Thread::State::Finished;
  t.finished_at = step_;
  passTurnLocked();
}

void Scheduler::passTurnLocked()
{
  while (cursor_ < threads_.size())
  {
    Thread& t = *threads_[cursor_++];
    if (dueLocked(t, step_))
    {
      t.last_run = step_;
      running_ = t.id;
      t.cv.notify_one();
      return;
    }
  }
  running_ = -1;
  in_step_ = false;
  loop_cv_.notify_one();
}

bool Scheduler::yieldLocked(std::unique_lock<std::mutex>& lock, Thread& t)
{
  if (endingLocked(t))
    return false;
  t.statements = 0;
  passTurnLocked();
  t.cv.wait(lock, [&] { return running_ == t.id; });
  t.state = Thread::State::Running;
  return !endingLocked(t);
}

bool Scheduler::dueLocked(Thread& t, int64_t step)
{
  if (t.state == Thread::State::Finished)
    return false;
  // One that is to end runs at once, to unwind.
  if (endingLocked(t))
    return true;
  if (t.last_run == step)
    return false;
  switch (t.state)
  {
    case Thread::State::New:
      return true;
    case Thread::State::Sleeping:
      return t.wake <= step;
    case Thread::State::Joining: {
      // At the step after the one it ended in, whichever ran first.
      const Thread& target = *threads_[static_cast<size_t>(t.join_target)];
      return target.state == Thread::State::Finished && target.finished_at < step;
    }
    case Thread::State::Io:
      if (!t.io_ready && t.check() == Readiness::Ready)
        t.io_ready = true;
      if (t.io_ready)
      {
        t.result = Strand::Wake::Ready;
        return true;
      }
      if (t.wake <= step)
      {
        t.result = Strand::Wake::TimedOut;
        return true;
      }
      return false;
    default:
      return false;
  }
}

void Scheduler::runStepLocked(std::unique_lock<std::mutex>& lock, int64_t step)
{
  // By index: threads started in this step are appended and run in it.
  step_ = step;
  cursor_ = 0;
  in_step_ = true;
  passTurnLocked();
  loop_cv_.wait(lock, [&] { return !in_step_; });
}

void Scheduler::waitLocked(std::unique_lock<std::mutex>& lock)
{
  // The earliest step some thread is due at, and the sockets threads wait on.
  int64_t earliest = INT64_MAX;
  std::vector<pollfd> fds;
  std::vector<Thread*> waiting;
  fds.push_back({ wake_fd_, POLLIN, 0 });
  for (auto& t : threads_)
  {
    if (t->state == Thread::State::Finished)
      continue;
    if (t->state == Thread::State::Sleeping || t->state == Thread::State::Io)
      earliest = std::min(earliest, t->io_ready ? step_ + 1 : t->wake);
    // Killed, or joining a thread that has ended: due at the next step.
    if (endingLocked(*t) || (t->state == Thread::State::Joining &&
                             threads_[static_cast<size_t>(t->join_target)]->state == Thread::State::Finished))
      earliest = std::min(earliest, step_ + 1);
    if (t->state == Thread::State::Io && !t->io_ready && t->fd >= 0)
    {
      fds.push_back({ t->fd, t->events, 0 });
      waiting.push_back(t.get());
    }
  }
  // With a thread due at the next step anyway, what arrives meanwhile is
  // taken in then: the sockets need not wake the loop before it.
  if (earliest <= step_ + 1)
  {
    fds.resize(1);
    waiting.clear();
  }
  lock.unlock();
  timespec ts{};
  const timespec* timeout = nullptr;
  if (earliest != INT64_MAX)
  {
    ts = interval(timeOf(std::max(earliest, step_ + 1)) - monotonicNow());
    timeout = &ts;
  }
  const int n = ::ppoll(fds.data(), fds.size(), timeout, nullptr);
  lock.lock();
  if (n <= 0)
    return;
  if (fds[0].revents & POLLIN)
  {
    uint64_t count;
    if (::read(wake_fd_, &count, sizeof count) < 0)
    {
      // Drained already.
    }
  }
  for (size_t i = 0; i < waiting.size(); ++i)
  {
    if (!fds[i + 1].revents)
      continue;
    Thread& t = *waiting[i];
    // Taken in now, so that a socket with data waiting does not wake the
    // loop again and again until the next step.
    const Readiness r = t.check();
    if (r == Readiness::Ready)
      t.io_ready = true;
    else if (r == Readiness::Idle)
      t.fd = -1;
  }
}

void Scheduler::run(std::function<void(Strand&)> main, const std::function<void()>& first_step_done)
{
  std::unique_lock<std::mutex> lock(mutex_);
  startLocked(std::move(main));
  int64_t done = -1;  // the last step run
  for (;;)
  {
    // A program ends with its own body: every other thread ends with it.
    if (!threads_.empty() && threads_[0]->state == Thread::State::Finished)
      stopping_ = true;
    bool all_finished = true;
    for (auto& t : threads_)
      all_finished = all_finished && t->state == Thread::State::Finished;
    if (all_finished)
      break;
    if (stopping_)
    {
      // Each thread in turn, to unwind.
      runStepLocked(lock, step_);
      continue;
    }
    const int64_t step = stepNow();
    if (step > done)
    {
      runStepLocked(lock, step);
      if (done < 0 && first_step_done)
        first_step_done();
      done = step;
      continue;
    }
    waitLocked(lock);
  }
  lock.unlock();
  for (auto& t : threads_)
    if (t->os.joinable())
      t->os.join();
  // Also when it never got that far (stopped at once).
  if (done < 0 && first_step_done)
    first_step_done();
}

// ---------------------------------------------------------------------------
// Strand

bool Strand::sleepSteps(int64_t steps)
{
  std::unique_lock<std::mutex> lock(s_.mutex_);
  t_.state = Thread::State::Sleeping;
  t_.wake = s_.step_ + (steps < 1 ? 1 : steps);
  return s_.yieldLocked(lock, t_);
}

Strand::Wake Strand::waitIo(int fd, short events, int64_t deadline, const std::function<Readiness()>& check)
{
  std::unique_lock<std::mutex> lock(s_.mutex_);
  t_.state = Thread::State::Io;
  t_.fd = fd;
  t_.events = events;
  t_.wake = std::max(deadline, s_.step_ + 1);
  t_.check = check;
  t_.io_ready = false;
  const bool going_on = s_.yieldLocked(lock, t_);
  t_.check = nullptr;
  t_.io_ready = false;
  t_.fd = -1;
  return going_on ? t_.result : Wake::Ending;
}

int Strand::start(std::function<void(Strand&)> body)
{
  std::lock_guard<std::mutex> lock(s_.mutex_);
  return s_.startLocked(std::move(body));
}

bool Strand::join(int id)
{
  std::unique_lock<std::mutex> lock(s_.mutex_);
  if (id < 0 || static_cast<size_t>(id) >= s_.threads_.size() || id == t_.id)
    return !s_.endingLocked(t_);
  if (s_.threads_[static_cast<size_t>(id)]->state == Thread::State::Finished)
    return !s_.endingLocked(t_);
  t_.state = Thread::State::Joining;
  t_.join_target = id;
  return s_.yieldLocked(lock, t_);
}

void Strand::kill(int id)
{
  std::lock_guard<std::mutex> lock(s_.mutex_);
  if (id >= 0 && static_cast<size_t>(id) < s_.threads_.size())
    s_.threads_[static_cast<size_t>(id)]->killed = true;
}

bool Strand::statement(bool critical)
{
  if (ending())
    return false;
  if (++t_.statements <= Scheduler::kStatementsPerStep || (critical && !s_.one_step_))
    return true;
  if (s_.one_step_)
  {
    s_.overran_ = true;
    s_.stop();
    return false;
  }
  return sleepSteps(1);
}

bool Strand::ending() const
{
  return s_.stopping_ || t_.killed;
}

int64_t Strand::step() const
{
  std::lock_guard<std::mutex> lock(s_.mutex_);
  return s_.step_;
}

int Strand::id() const
{
  return t_.id;
}
}  // namespace urscript
}  // namespace tessera_sim
