#include "support/signals.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace kelvane::support {

struct SignalWatch::State {
  std::function<void()> onFirst;
  std::atomic<bool> fired = false;
  std::mutex mutex;
  std::condition_variable releasedChanged;
  bool released = false;
#ifndef _WIN32
  std::thread watcher;
#endif

  void deliver() {
    if (!fired.exchange(true))
      onFirst();
  }
};

#ifdef _WIN32
namespace {

std::mutex currentMutex;
std::shared_ptr<SignalWatch::State> current;

std::shared_ptr<SignalWatch::State> currentState() {
  std::lock_guard lock(currentMutex);
  return current;
}

}  // namespace

// Runs on a thread that the system starts for each console event.
BOOL WINAPI consoleEvent(DWORD event) {
  auto state = currentState();
  if (!state)
    return FALSE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      state->deliver();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The system ends the process as soon as this returns; holding on until the program has
      // shut down (or the system's own limit strikes) lets it clean up first.
      state->deliver();
      std::unique_lock lock(state->mutex);
      state->releasedChanged.wait(lock, [&] { return state->released; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}

SignalWatch::SignalWatch(std::function<void()> onFirst) : state_(std::make_shared<State>()) {
  state_->onFirst = std::move(onFirst);
  {
    std::lock_guard lock(currentMutex);
    current = state_;
  }
  if (!SetConsoleCtrlHandler(consoleEvent, TRUE)) {
    throw std::runtime_error("cannot subscribe to console events");
  }
}

SignalWatch::~SignalWatch() {
  SetConsoleCtrlHandler(consoleEvent, FALSE);
  {
    std::lock_guard lock(currentMutex);
    current.reset();
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->releasedChanged.notify_all();
}

#else
namespace {

// The handler only writes one byte into a pipe, the one thing that is safe there; the watcher
// thread reads it and does the work.
int wakeRead = -1;
int wakeWrite = -1;
struct sigaction previousInterrupt;
struct sigaction previousTerminate;
constexpr char signalled = 's';
constexpr char quitting = 'q';

extern "C" void onSignal(int) {
  int saved = errno;
  [[maybe_unused]] auto written = ::write(wakeWrite, &signalled, 1);
  errno = saved;
}

void watch(SignalWatch::State& state) {
  for (;;) {
    char byte = 0;
    auto got = ::read(wakeRead, &byte, 1);
    if (got < 0 && errno == EINTR)
      continue;
    if (got != 1 || byte == quitting)
      return;
    state.deliver();
  }
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> onFirst) : state_(std::make_shared<State>()) {
  state_->onFirst = std::move(onFirst);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot subscribe to signals");
  wakeRead = fds[0];
  wakeWrite = fds[1];
  state_->watcher = std::thread([state = state_] { watch(*state); });

  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previousInterrupt);
  sigaction(SIGTERM, &action, &previousTerminate);
}

SignalWatch::~SignalWatch() {
  sigaction(SIGINT, &previousInterrupt, nullptr);
  sigaction(SIGTERM, &previousTerminate, nullptr);
  [[maybe_unused]] auto written = ::write(wakeWrite, &quitting, 1);
  state_->watcher.join();
  ::close(std::exchange(wakeRead, -1));
  ::close(std::exchange(wakeWrite, -1));
}
#endif

}  // namespace kelvane::support
