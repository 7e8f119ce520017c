/*
 * Admits label values first come, first served, giving each its position in names_ as its slot.
 */
#include "metrics/bounded_labels.hpp"

namespace quillfen::metrics {

BoundedLabels::BoundedLabels(std::size_t capacity) : capacity_(capacity) {
  names_.reserve(capacity);
}

// With capacity 2, "a" gets 0, "b" 1 and "c" the overflow slot 2; "a" still gets 0 afterwards.
std::size_t BoundedLabels::slot(std::string_view value) {
  if (value.size() > max_value_bytes) return capacity_;
  {
    std::shared_lock lock(mu_);
    if (auto it = index_.find(value); it != index_.end()) return it->second;
    if (names_.size() >= capacity_) return capacity_;
  }
  std::unique_lock lock(mu_);
  if (auto it = index_.find(value); it != index_.end()) return it->second;  // admitted meanwhile
  if (names_.size() >= capacity_) return capacity_;
  const std::size_t slot = names_.size();
  names_.emplace_back(value);
  index_.emplace(std::string(value), slot);
  return slot;
}

}  // namespace quillfen::metrics
