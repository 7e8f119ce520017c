// The nearest 32-bit float of a double, overflow included. A plain conversion of a double
// beyond the float range is undefined behaviour; JSON numbers such as 1e300 reach it from the
// wire. Used by the chat request decoder and the classification-answer parser.
#pragma once

#include <cfloat>
#include <cmath>

namespace quillfen::types {

inline float nearest_f32(double value) {
  // Halfway between FLT_MAX and 2^128: at or beyond it, round-to-nearest gives infinity.
  constexpr double overflow_at = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    const float limit = std::fabs(value) >= overflow_at ? INFINITY : FLT_MAX;
    return value < 0 ? -limit : limit;
  }
  return static_cast<float>(value);
}

}  // namespace quillfen::types
