#pragma once
// How a failed transfer attempt is described, which failures earn another attempt, how long to wait
// before it and when to give up. The retry loop belongs to the caller (the job runner, the emulator
// package download): a transfer makes one attempt, the caller asks `RetryState::next_delay` after each
// failure and waits the answer with `sleep_or_cancel`.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/uuid.hpp"
#include "os/http_client.hpp"
#include "queue/job_control.hpp"

namespace launcher::download_http {

// Every retry duration saturates at its largest value instead of overflowing.
using Duration = std::chrono::nanoseconds;

struct TransferFailure {
  struct Retryable {
    LauncherError error;
    std::optional<Duration> retry_after;  // the wait the source asked for
    std::uint64_t offset = 0;             // bytes of the artifact held when the attempt failed
  };
  struct Fatal {
    LauncherError error;
  };

  std::variant<Retryable, Fatal> kind;

  static TransferFailure retryable(LauncherError error, std::uint64_t offset,
                                   std::optional<Duration> retry_after = std::nullopt) {
    return {Retryable{std::move(error), retry_after, offset}};
  }
  static TransferFailure fatal(LauncherError error) { return {Fatal{std::move(error)}}; }

  bool is_retryable() const { return std::holds_alternative<Retryable>(kind); }
  const LauncherError& error() const;
};

struct RetryPolicy {
  Duration base_delay = std::chrono::seconds(1);         // the wait after the first failure
  Duration max_delay = std::chrono::seconds(30);         // the largest single wait
  Duration max_total_delay = std::chrono::seconds(60);   // the most waiting granted since the last progress
  Duration max_jitter = std::chrono::milliseconds(500);  // the largest random addition to a wait
  std::uint32_t max_attempts = 5;                        // a failure whose number reaches this is final
};

// Draws the 16 random bytes of one jitter value; the operating system's random UUIDs unless a test
// passes its own.
using JitterSource = std::function<os::Uuid()>;

// The bookkeeping of the attempts at one artifact. Never stored: a new start counts from zero.
struct RetryState {
  explicit RetryState(RetryPolicy retry_policy, JitterSource jitter_source = &os::Uuid::random_v4)
      : policy(retry_policy), jitter(std::move(jitter_source)) {}

  // The wait before the next attempt, or the error that ends the attempts. A failure further into
  // the file than every earlier one starts the count and the budget again, so a transfer that keeps
  // making progress is never given up.
  Result<Duration> next_delay(TransferFailure failure);

  std::optional<std::uint64_t> furthest_offset;
  RetryPolicy policy;
  Duration total_delay{0};
  std::uint32_t attempt = 0;

 private:
  Duration draw_jitter() const;
  JitterSource jitter;
};

// A client failure as one attempt's outcome. Building the request and following a refused redirect
// are fatal; every other failure is worth another attempt from `offset`.
TransferFailure classify_transport_error(http::Failure failure, std::uint64_t offset);
// "DOWNLOAD_TIMEOUT" for a time-out, "DOWNLOAD_CONNECTION" for every other client failure.
LauncherError transport_error(const http::Failure& failure);
LauncherError invalid_response_error();
LauncherError connection_error();
// "DOWNLOAD_CANCELED" for a cancel (2), "DOWNLOAD_PAUSED" for every other stop value.
LauncherError interrupted_error(std::uint8_t stop_value);

// The wait asked for by a Retry-After value (the first "retry-after" header of the answer, if any):
// whole seconds or an HTTP date, relative to `now`; a date in the past is zero. None when the value
// is missing or is neither form.
std::optional<Duration> retry_after(std::optional<std::string_view> header_value,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// 429 and the server errors that may pass (every 5xx but 501 and 505).
bool is_retryable_status(std::uint16_t status);

enum class DelayEnd { elapsed, control_changed };

// Waits `delay` unless the control changes first (a dropped sending side counts as a change). The
// control is looked at first whenever both happen, so a stop never loses to the end of the wait.
DelayEnd sleep_or_cancel(download::JobControl& control, Duration delay);

}  // namespace launcher::download_http
