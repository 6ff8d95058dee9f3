#include "support/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace kelvane::support {

const Error contextCanceled = errorf("context canceled");

struct Context::State {
  std::stop_source source;
  // Ends this context when the parent ends; empty for a root.
  std::optional<std::stop_callback<std::function<void()>>> followParent;
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  state->followParent.emplace(state_->source.get_token(), std::function<void()>([weak] {
                                if (auto alive = weak.lock()) alive->source.request_stop();
                              }));
  return Context(std::move(state));
}

void Context::cancel() const { state_->source.request_stop(); }

bool Context::cancelled() const { return state_->source.stop_requested(); }

Error Context::err() const { return cancelled() ? contextCanceled : nullptr; }

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  auto token = state_->source.get_token();
  wakeup.wait_for(lock, token, timeout, [] { return false; });
  return token.stop_requested();
}

std::stop_token Context::token() const { return state_->source.get_token(); }

}  // namespace kelvane::support
