/*
 * Keeps one shared State behind each Context, so copies of a context end together. Cancelling sets
 * the flag and takes the subscriber list under the state's mutex, then wakes the waiters and calls
 * the functions with that mutex released. A child is a state that subscribes to its parent, so
 * cancellation travels down the tree as ordinary callbacks.
 */
#include "support/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelvane::support {

const Error contextCanceled = errorf("context canceled");

// The node's own lock lets a subscription's end wait for a running call of its function; it is
// recursive so that the function may drop its own subscription.
struct Context::Subscription::Node {
  std::recursive_mutex running;
  bool active = true;
  std::function<void()> fn;
};

struct Context::State {
  std::atomic<bool> ended{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<Subscription::Node>> subscribers;
  // Ends this context with its parent; empty for a root.
  Subscription followParent;
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
  auto state = std::make_shared<State>();
  // The function holds the child weakly because the child's state owns this subscription; a strong
  // pointer would form a cycle and the state would never be freed.
  state->followParent = onCancel([weak = std::weak_ptr<State>(state)] {
    if (auto alive = weak.lock())
      Context(alive).cancel();
  });
  return Context(std::move(state));
}

void Context::cancel() const {
  std::vector<std::shared_ptr<Subscription::Node>> subscribers;
  {
    std::lock_guard lock(state_->mutex);
    // Changed under the mutex so that waitFor cannot test the flag and then sleep through the
    // notification, and onCancel cannot add a node after the list was taken.
    if (state_->ended.exchange(true))
      return;
    subscribers.swap(state_->subscribers);
  }
  state_->changed.notify_all();
  for (const auto& node : subscribers) {
    std::lock_guard running(node->running);
    // A subscription dropped after the swap but before its turn is skipped here.
    if (node->active)
      node->fn();
  }
}

bool Context::cancelled() const {
  return state_->ended.load();
}

Error Context::err() const {
  return cancelled() ? contextCanceled : nullptr;
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [this] { return cancelled(); });
}

Context::Subscription Context::onCancel(std::function<void()> fn) const {
  auto node = std::make_shared<Subscription::Node>();
  node->fn = std::move(fn);
  {
    std::lock_guard lock(state_->mutex);
    if (!cancelled()) {
      state_->subscribers.push_back(node);
      return Subscription(state_, std::move(node));
    }
  }
  node->fn();
  return {};
}

Context::Subscription::Subscription(std::weak_ptr<State> owner, std::shared_ptr<Node> node)
    : owner_(std::move(owner)), node_(std::move(node)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    drop();
    owner_ = std::move(other.owner_);
    node_ = std::move(other.node_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  drop();
}

void Context::Subscription::drop() {
  if (!node_)
    return;
  if (auto owner = owner_.lock()) {
    std::lock_guard lock(owner->mutex);
    std::erase(owner->subscribers, node_);
  }
  {
    // Taken only after the owner's mutex is released: the running function may need that mutex
    // itself, and waiting for it here would deadlock.
    std::lock_guard running(node_->running);
    node_->active = false;
  }
  node_.reset();
}

}  // namespace kelvane::support
