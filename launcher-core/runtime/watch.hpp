#pragma once
// One current value that receivers can read at any time and wait on until it changes.
// Setting never blocks and never fails; a dropped sender counts as a last change.
#include <cstdint>
#include <utility>

#include "runtime/wait.hpp"

namespace launcher::runtime {

template <class T>
class Watch {
  struct State : detail::Ends {
    T value;
    std::uint64_t version = 0;

    explicit State(T initial) : value(std::move(initial)) {}
  };

 public:
  // Copyable: each copy remembers which version it has seen.
  class Receiver {
   public:
    Receiver() = default;

    T get() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }

    // Ends when a value newer than the last one seen was set (and marks it seen), or with
    // `closed` once the sender is gone and every change has been seen.
    std::expected<void, WaitError> changed(const StopSignal& stop, Clock::time_point deadline = no_deadline) {
      State& state = *state_;
      std::unique_lock lock(state.mutex);
      auto woke = detail::wait_until_ready(state.changed, lock, stop, deadline,
                                           [&] { return state.version != seen_ || state.senders == 0; });
      if (!woke) return woke;
      if (state.version == seen_) return std::unexpected(WaitError::closed);
      seen_ = state.version;
      return {};
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;

    // Replaces the value and wakes every receiver, whether or not any exists.
    void set(T value) const {
      {
        std::lock_guard lock(endpoint_->mutex);
        endpoint_->value = std::move(value);
        ++endpoint_->version;
      }
      endpoint_->changed.notify_all();
    }

    T get() const {
      std::lock_guard lock(endpoint_->mutex);
      return endpoint_->value;
    }

    // The new receiver has seen the current value: it waits for the next change.
    Receiver subscribe() const {
      std::lock_guard lock(endpoint_->mutex);
      return Receiver(endpoint_.shared(), endpoint_->version);
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> state) : endpoint_(std::move(state)) {}
    detail::Endpoint<State, detail::SenderRole> endpoint_;
  };

  static Sender open(T initial) { return Sender(std::make_shared<State>(std::move(initial))); }
};

}  // namespace launcher::runtime
