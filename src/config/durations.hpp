// Durations read from the configuration as whole seconds (unsigned 64-bit). std::chrono counts
// in signed 64-bit: 10^16 seconds in milliseconds overflows, and 2^64-1 read as signed is -1.
// A value beyond what the steady clock can wait for means "no practical limit" and becomes the
// longest wait the clock can hold (about 292 years), never an overflow or a negative duration.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillfen::config {

// The longest wait: fits the steady clock's own (nanosecond) duration, so timers accept it.
inline constexpr std::chrono::milliseconds longest_wait =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max());

inline constexpr std::chrono::milliseconds saturating_seconds(std::uint64_t secs) {
  constexpr auto max_secs = static_cast<std::uint64_t>(longest_wait.count() / 1000);
  if (secs >= max_secs) return longest_wait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

}  // namespace quillfen::config
