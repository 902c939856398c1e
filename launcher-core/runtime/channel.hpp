#pragma once
// A bounded multi-producer, single-consumer queue. It is also the kit's way to wait on several
// things at once: give every source a copy of the sender (a mailbox), so one receiver sees
// whatever arrives first.
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <utility>

#include "runtime/wait.hpp"

namespace launcher::runtime {

enum class TrySendError { full, closed };

template <class T>
class Channel {
  struct State : detail::Ends {
    std::deque<T> queue;
    std::size_t capacity = 1;
  };

 public:
  // Copyable: every copy is one more producer. The receiver sees `closed` once all are gone.
  class Sender {
   public:
    Sender() = default;

    // Waits for room. `closed` when the receiver is gone (the value is dropped).
    std::expected<void, WaitError> send(T value, const StopSignal& stop,
                                        Clock::time_point deadline = no_deadline) const {
      State& state = *endpoint_;
      std::unique_lock lock(state.mutex);
      auto room = detail::wait_until_ready(state.changed, lock, stop, deadline,
                                           [&] { return state.receivers == 0 || state.queue.size() < state.capacity; });
      if (!room) return room;
      if (state.receivers == 0) return std::unexpected(WaitError::closed);
      push(state, lock, std::move(value));
      return {};
    }

    std::expected<void, TrySendError> try_send(T value) const {
      State& state = *endpoint_;
      std::unique_lock lock(state.mutex);
      if (state.receivers == 0) return std::unexpected(TrySendError::closed);
      if (state.queue.size() >= state.capacity) return std::unexpected(TrySendError::full);
      push(state, lock, std::move(value));
      return {};
    }

    bool is_closed() const {
      std::lock_guard lock(endpoint_->mutex);
      return endpoint_->receivers == 0;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : endpoint_(std::move(state)) {}

    static void push(State& state, std::unique_lock<std::mutex>& lock, T&& value) {
      state.queue.push_back(std::move(value));
      lock.unlock();
      state.changed.notify_all();
    }

    detail::Endpoint<State, detail::SenderRole> endpoint_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // Values still queued are delivered after the last sender has gone; then `closed`.
    std::expected<T, WaitError> recv(const StopSignal& stop, Clock::time_point deadline = no_deadline) {
      State& state = *endpoint_;
      std::unique_lock lock(state.mutex);
      auto arrived = detail::wait_until_ready(state.changed, lock, stop, deadline,
                                              [&] { return !state.queue.empty() || state.senders == 0; });
      if (!arrived) return std::unexpected(arrived.error());
      return pop(state, lock);
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : endpoint_(std::move(state)) {}

    static std::expected<T, WaitError> pop(State& state, std::unique_lock<std::mutex>& lock) {
      if (state.queue.empty()) return std::unexpected(WaitError::closed);
      T value = std::move(state.queue.front());
      state.queue.pop_front();
      lock.unlock();
      state.changed.notify_all();
      return value;
    }

    detail::Endpoint<State, detail::ReceiverRole> endpoint_;
  };

  static std::pair<Sender, Receiver> open(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a channel needs room for one value");
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

// One queue per actor that all its sources post to; a variant message type tells them apart.
template <class Message>
using Mailbox = Channel<Message>;

}  // namespace launcher::runtime
