#pragma once
// One value, sent at most once. A sender dropped without sending is seen by the receiver as
// `closed`, and a receiver dropped before the value arrives makes the send fail.
#include "runtime/channel.hpp"

namespace launcher::runtime {

template <class T>
class Oneshot {
 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;

    // False when the receiver is gone; the value is then dropped. The sender is used up either way.
    bool send(T value) && {
      Sender used = std::move(*this);
      return used.channel_.try_send(std::move(value)).has_value();
    }

    bool is_closed() const { return channel_.is_closed(); }

   private:
    friend class Oneshot;
    explicit Sender(typename Channel<T>::Sender channel) : channel_(std::move(channel)) {}
    typename Channel<T>::Sender channel_;
  };

  class Receiver {
   public:
    Receiver() = default;

    std::expected<T, WaitError> recv(const StopSignal& stop, Clock::time_point deadline = no_deadline) {
      return channel_.recv(stop, deadline);
    }

   private:
    friend class Oneshot;
    explicit Receiver(typename Channel<T>::Receiver channel) : channel_(std::move(channel)) {}
    typename Channel<T>::Receiver channel_;
  };

  static std::pair<Sender, Receiver> open() {
    auto [sender, receiver] = Channel<T>::open(1);
    return {Sender(std::move(sender)), Receiver(std::move(receiver))};
  }
};

}  // namespace launcher::runtime
