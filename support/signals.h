// The first interrupt or termination the process receives (Ctrl-C, SIGTERM, Ctrl-Break, closing
// the console window) acts once; every later one is absorbed, so a second Ctrl-C cannot end the
// process in the middle of its shutdown.
#pragma once

#include <functional>
#include <memory>

namespace kelvane::support {

class SignalWatch {
 public:
  // Subscribes to the signals; `onFirst` runs once, on a thread of the watch, for the first one.
  // One watch at a time per process.
  explicit SignalWatch(std::function<void()> onFirst);
  // Releases the subscription: the signals get their default handling back.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

#ifdef _WIN32
// What the system calls on a console event (Ctrl-C, Ctrl-Break, closing the window, logoff,
// shutdown): TRUE when the watch took it. Tests call it in place of a console.
int __stdcall consoleEvent(unsigned long event);
#endif

}  // namespace kelvane::support
