// A cancellation context: it can be cancelled once, asked whether it is, waited on, and it has
// children that end with their parent (but not the other way round).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "support/error.h"

namespace kelvane::support {

// The error of a cancelled context: "context canceled".
extern const Error contextCanceled;

class Context {
 public:
  // A fresh context that nothing cancels but its own cancel().
  Context();

  // A new context that ends when this one ends, or when it is cancelled itself.
  Context child() const;

  void cancel() const;
  bool cancelled() const;
  // contextCanceled once cancelled, else null.
  Error err() const;

  // Waits until the context ends or the time has passed; true when it has ended.
  bool waitFor(std::chrono::nanoseconds timeout) const;

  std::stop_token token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::support
