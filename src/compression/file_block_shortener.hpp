// Shortens a file's content (a fenced code block or a tag-wrapped attachment) to its first and
// last lines around a marker, keeping every line the message points at by number with a few
// lines of context, so that a question about line 150 of a pasted file still sees line 150.
#pragma once

#include <cstdint>
#include <vector>

#include "compression/block_scanner.hpp"
#include "compression/line_references.hpp"
#include "compression/shortened_text.hpp"

namespace quillfen::compression {

// Lines kept on each side of a referenced line.
inline constexpr std::size_t reference_context_lines = 3;

// `block` is a File block. Its content (the lines between its fence or tag lines) is cut when
// it holds more than `max_lines` lines: the first and last lines, `max_lines` together, stay,
// and so do the lines that `references` name for this file (or for no file in particular).
// Each gap becomes "[Output truncated: lines {from}-{to} cut]", numbered from 1 at the first
// content line. `references` must be in line_order (find_line_references gives them so).
// Returns whether anything was cut; otherwise the block is copied as written.
bool shorten_file_block(ShortenedText& out, const Block& block, std::uint64_t max_lines,
                        const std::vector<LineReference>& references);

}  // namespace quillfen::compression
