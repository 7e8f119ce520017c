// Replacements of byte ranges in a body forwarded as the client wrote it: the few values that
// changed (redacted or compressed strings) are written in place, every other byte is copied
// as it was, into one buffer sized once. Used by the upstream bodies of the protocols
// forwarded as the client wrote them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::types {

class BodySplices {
 public:
  // Replaces the bytes [offset, offset + length) of the original with `replacement`.
  void replace(std::size_t offset, std::size_t length, std::string replacement);

  bool empty() const { return splices_.empty(); }
  std::size_t size() const { return splices_.size(); }

  // `original` with every replacement written in. Replacements may have been added in any
  // order. Precondition: each range lies inside `original` and no two overlap; a violation
  // is a programming error and throws std::logic_error rather than forward a body that still
  // holds what should have been replaced.
  std::string apply(std::string_view original) const;

 private:
  struct Splice {
    std::size_t offset;
    std::size_t length;
    std::string replacement;
  };
  std::vector<Splice> splices_;
};

}  // namespace quillfen::types
