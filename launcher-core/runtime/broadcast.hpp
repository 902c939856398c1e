#pragma once
// Events for every subscriber. Sending never blocks: the channel keeps the last `capacity` events,
// and a receiver that falls further behind loses the oldest ones and is told how many it missed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <variant>

#include "runtime/wait.hpp"

namespace launcher::runtime {

// What a lagging receiver gets instead of the events it lost; the next receive continues with
// the oldest event the channel still holds.
struct Missed {
  std::uint64_t count = 0;
  friend bool operator==(const Missed&, const Missed&) = default;
};

template <class T>
class Broadcast {
  struct State : detail::Ends {
    std::deque<T> kept;            // the newest events, at most `capacity`
    std::uint64_t first_kept = 0;  // sequence number of kept.front()
    std::uint64_t next = 0;        // sequence number of the next event sent
    std::size_t capacity = 1;
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;

    // The next event, or Missed when events were lost since the last receive. `closed` once
    // every sender is gone and every kept event has been received.
    std::expected<std::variant<T, Missed>, WaitError> recv(const StopSignal& stop,
                                                           Clock::time_point deadline = no_deadline) {
      State& state = *endpoint_;
      std::unique_lock lock(state.mutex);
      auto woke = detail::wait_until_ready(state.changed, lock, stop, deadline,
                                           [&] { return position_ < state.next || state.senders == 0; });
      if (!woke) return std::unexpected(woke.error());
      if (position_ < state.first_kept) {
        const Missed missed{state.first_kept - position_};
        position_ = state.first_kept;
        return missed;
      }
      if (position_ == state.next) return std::unexpected(WaitError::closed);
      return state.kept[static_cast<std::size_t>(position_++ - state.first_kept)];
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<State> state) : endpoint_(std::move(state)) {}
    detail::Endpoint<State, detail::ReceiverRole> endpoint_;
    std::uint64_t position_ = 0;
  };

  // Copyable: the channel closes when the last copy is gone.
  class Sender {
   public:
    Sender() = default;

    // Returns how many receivers exist; with none the event is dropped.
    std::size_t send(T event) const {
      State& state = *endpoint_;
      std::size_t receivers = 0;
      {
        std::lock_guard lock(state.mutex);
        receivers = state.receivers;
        if (receivers == 0) return 0;
        state.kept.push_back(std::move(event));
        ++state.next;
        if (state.kept.size() > state.capacity) {
          state.kept.pop_front();
          ++state.first_kept;
        }
      }
      state.changed.notify_all();
      return receivers;
    }

    // The new receiver sees the events sent after this call.
    Receiver subscribe() const {
      Receiver receiver(endpoint_.shared());
      std::lock_guard lock(endpoint_->mutex);
      receiver.position_ = endpoint_->next;
      return receiver;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : endpoint_(std::move(state)) {}
    detail::Endpoint<State, detail::SenderRole> endpoint_;
  };

  static Sender open(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a broadcast channel needs room for one event");
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return Sender(state);
  }
};

}  // namespace launcher::runtime
