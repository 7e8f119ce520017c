// Shortens a listing (ls, ls -l, find, tree, du, git status --short, git ls-files output) to
// its first entries behind a marker line that says how long it was. Entries of ls -l keep
// their size and time columns only as configured.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/shortened_text.hpp"

namespace quillfen::compression {

struct ListingColumns {
  bool sizes = true;
  bool timestamps = false;
};

// Writes "[Output truncated: {n} lines -> showing first {limit}]" and the first `limit` lines
// of the listing [begin, end), which holds more than `limit` lines.
void shorten_listing(ShortenedText& out, std::size_t begin, std::size_t end, std::uint64_t limit,
                     ListingColumns columns);

}  // namespace quillfen::compression
