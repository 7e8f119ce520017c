/*
 * Collects byte-range replacements and writes them into a copy of the original in one forward
 * pass. The output size is worked out while the ranges are checked, so nothing is copied until
 * every splice is known to fit.
 */
#include "types/body_splices.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quillfen::types {

void BodySplices::replace(std::size_t offset, std::size_t length, std::string replacement) {
  splices_.push_back(Splice{offset, length, std::move(replacement)});
}

std::string BodySplices::apply(std::string_view original) const {
  // Callers add them in document order; sort only pointers when they did not.
  std::vector<const Splice*> order;
  order.reserve(splices_.size());
  for (const Splice& s : splices_) order.push_back(&s);
  if (!std::is_sorted(order.begin(), order.end(),
                      [](const Splice* a, const Splice* b) { return a->offset < b->offset; })) {
    // Stable, so zero-length insertions at one offset keep the order they were added in.
    std::stable_sort(order.begin(), order.end(),
                     [](const Splice* a, const Splice* b) { return a->offset < b->offset; });
  }

  std::size_t size = original.size();
  std::size_t previous_end = 0;
  for (const Splice* s : order) {
    // The remaining length is compared by subtraction because offset + length could wrap. In a
    // 10-byte body, offset 8 with length 3 fails, as 3 > 2.
    if (s->offset < previous_end || s->offset > original.size() ||
        s->length > original.size() - s->offset) {
      throw std::logic_error("body splices overlap or lie outside the body");
    }
    previous_end = s->offset + s->length;
    size = size - s->length + s->replacement.size();
  }

  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  for (const Splice* s : order) {
    out.append(original.substr(copied, s->offset - copied));
    out.append(s->replacement);
    copied = s->offset + s->length;
  }
  out.append(original.substr(copied));
  return out;
}

}  // namespace quillfen::types
