// A cancellation context: it can be cancelled once, asked whether it is, waited on, and it has
// children that end with their parent (but not the other way round).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "support/error.h"

namespace kelvane::support {

// The error of a cancelled context: "context canceled".
extern const Error contextCanceled;

class Context {
  struct State;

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

  // Runs a function once when the context ends, until the subscription is dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept;
    // Once this returns, the function is not running and never will.
    ~Subscription();

    struct Node;

   private:
    friend class Context;
    Subscription(std::weak_ptr<Context::State> owner, std::shared_ptr<Node> node);
    void drop();
    std::weak_ptr<Context::State> owner_;
    std::shared_ptr<Node> node_;
  };
  // `fn` runs on the thread that ends the context, or at once when it has already ended. It may
  // drop its own subscription.
  [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kelvane::support
