/*
 * Starts a child program with its output sent to a temporary log file, and follows it by polling.
 * reap is the one place that collects the exit status; running, wait, stop and the destructor
 * learn through it whether the child has ended. The output functions read the log file afresh on
 * each call, so they work both during the run and after it, until the destructor removes the file.
 */
#include "process.h"
#include "wait.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessera_test
{
Process::Process(std::string program, std::vector<std::string> args, std::map<std::string, std::string> env)
  : program_(std::move(program))
{
  char log_template[] = "/tmp/tessera_test_proc_XXXXXX";
  int log_fd = mkstemp(log_template);
  if (log_fd < 0)
    throw std::runtime_error("cannot create a log file for " + program_);
  log_path_ = log_template;

  // Owns the strings that the child's argv pointers refer to, so it has to live until execvp. The
  // program's own name comes first, as argv[0].
  std::vector<std::string> argv_storage;
  argv_storage.push_back(program_);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());

  // Said in the log when the program cannot be started, so that a caller
  // waiting for its output reads why there is none. Formatted before the
  // fork: the child of a threaded test may only make async-signal-safe calls.
  const std::string cannot_run = "cannot run " + program_ + ": ";

  // Taken before the fork, so that the child can tell whether its parent is still the test.
  const pid_t test_pid = getpid();
  pid_ = fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed for " + program_);
  if (pid_ == 0)
  {
    // A test binary killed by its time limit runs no destructors: the child
    // goes with it instead of outliving the test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If the test died between fork
    // and prctl, the child already has another parent and leaves here.
    if (getppid() != test_pid)
      _exit(127);
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    ::close(log_fd);
    for (const auto& kv : env)
      setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_storage)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execvp searches PATH for a name without a slash and returns only on failure.
    execvp(argv[0], argv.data());
    const char* reason = strerrordesc_np(errno);
    (void)!::write(STDERR_FILENO, cannot_run.data(), cannot_run.size());
    (void)!::write(STDERR_FILENO, reason, strlen(reason));
    (void)!::write(STDERR_FILENO, "\n", 1);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
  }
  ::close(log_fd);
}

Process::~Process()
{
  // A negative exit code means the child has not been reaped yet.
  if (pid_ > 0 && exit_code_ < 0)
    stop(SIGKILL, std::chrono::seconds(5));
  // With TESSERA_KEEP_LOGS set to any value, even an empty one, the log file stays for inspection.
  if (!log_path_.empty() && std::getenv("TESSERA_KEEP_LOGS") == nullptr)
    unlink(log_path_.c_str());
}

bool Process::reap(bool block)
{
  // A child can be waited for only once, so the stored status answers later calls.
  if (exit_code_ >= 0)
    return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (r != pid_)
    return false;
  // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9 = 137.
  if (WIFEXITED(status))
    exit_code_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit_code_ = 128 + WTERMSIG(status);
  else
    exit_code_ = 255;
  return true;
}

bool Process::running()
{
  return !reap(false);
}

bool Process::wait(std::chrono::milliseconds timeout)
{
  timeout *= kTimeScale;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline)
  {
    if (reap(false))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for a child that ended during the final sleep or a timeout of zero.
  return reap(false);
}

void Process::stop(int signal, std::chrono::milliseconds timeout)
{
  // Until it is reaped, an ended child keeps its PID, so the signal below cannot reach an
  // unrelated process that was given the same number.
  if (reap(false))
    return;
  kill(pid_, signal);
  // The timeout is passed on unscaled because wait applies kTimeScale itself.
  if (!wait(timeout))
  {
    kill(pid_, SIGKILL);
    reap(true);
  }
}

std::string Process::output() const
{
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Process::outputContains(const std::string& text) const
{
  return output().find(text) != std::string::npos;
}

size_t Process::countInOutput(const std::string& text) const
{
  std::string out = output();
  size_t count = 0;
  // The search resumes behind each match, so overlapping matches are not counted: "aa" occurs
  // twice in "aaaa".
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size()))
    ++count;
  return count;
}

::testing::AssertionResult Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
  timeout *= kTimeScale;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do
  {
    // Checked before the clock, so the log is read at least once even with a zero timeout. The end
    // of the process is not watched: if the text never comes, the full timeout passes.
    if (outputContains(text))
      return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return ::testing::AssertionFailure() << "Timed out after " << timeout.count() << " ms waiting for \"" << text
                                       << "\" in the output of " << program_ << ":\n"
                                       << output();
}

}  // namespace tessera_test
