// Shortens a unified diff to its first hunks: every file header stays, hunks are kept whole
// up to the limit over the whole diff, and each file that lost hunks gets one marker line in
// their place.
#pragma once

#include <cstdint>

#include "compression/diff_reader.hpp"
#include "compression/shortened_text.hpp"

namespace quillfen::compression {

// Returns whether any hunk was cut; when none is, the diff is copied as written.
bool shorten_diff(ShortenedText& out, const DiffBlock& diff, std::uint64_t max_hunks);

}  // namespace quillfen::compression
