// Hand-written classifiers of single lines, used by the block scanner to find the bulky,
// structured parts of a message (fenced code, attached files, listings, repetition) and by the
// shorteners to read them. Each function looks at one line's content (no line ending) in one
// pass with no backtracking; none allocates except normalize_numbers into its caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::compression {

// ---- Fenced code ----

// The opening line of a fenced code block: up to three spaces, then three or more backticks or
// tildes, then an info string (which, for a backtick fence, holds no backtick).
struct FenceOpening {
  char mark = 0;           // '`' or '~'
  std::size_t length = 0;  // how many fence characters
  std::string_view info;   // the info string, trimmed
};
std::optional<FenceOpening> fence_opening(std::string_view line);

// The length of the fence run when the line is nothing but one (up to three spaces, three or
// more `mark` characters, trailing blanks), else 0. A fence closes on such a line at least as
// long as its opening.
std::size_t fence_closing_length(std::string_view line, char mark);

// ---- Attached files in tag form ----

// The tag names assistants wrap attached files in: <file path="...">, <file_content ...>, ...
inline constexpr std::string_view file_tag_names[] = {
    "file",       "file_content",     "file_contents", "attached_file",
    "attachment", "document_content", "source_file"};
inline constexpr std::size_t file_tag_count = std::size(file_tag_names);

// An opening tag alone on its line (blanks around it allowed), with its path, name or
// filename attribute when it has one.
struct FileTagOpening {
  std::size_t tag = 0;  // index into file_tag_names
  std::string_view path;
};
std::optional<FileTagOpening> file_tag_opening(std::string_view line);

// The index of the tag a line closes ("</file>" alone on its line), or nullopt.
std::optional<std::size_t> file_tag_closing(std::string_view line);

// ---- Listings ----

enum class EntryStrength : unsigned char {
  None,    // not a listing entry
  Weak,    // one bare word: could be a file name, could be a word
  Strong,  // clearly a path or a row of ls -l, du, tree or git status output
};

// One line read as an entry of ls, ls -l, find, tree, du, git status --short or git
// ls-files output. For an ls -l row, the byte ranges of its size column and of its date and
// time columns, each with the blanks before it, so that they can be dropped.
struct ListingEntry {
  EntryStrength strength = EntryStrength::None;
  bool long_format = false;
  std::size_t size_begin = 0, size_end = 0;
  std::size_t date_begin = 0, date_end = 0;
};
ListingEntry classify_listing_entry(std::string_view line);

// ---- Repetition ----

// What normalize_numbers counted in a line.
struct LineCounts {
  std::size_t letters = 0;  // letters outside numbers (bytes of non-ASCII characters included)
  std::size_t numbers = 0;  // numbers replaced
};

// Writes the line into out with every number replaced by '#': runs of decimal digits, "0x"
// hexadecimal and hexadecimal words holding a digit (addresses, hashes). Time stamps become
// "#:#:#.#" and so on.
LineCounts normalize_numbers(std::string_view line, std::string& out);

// A line of measurements ("run 3: 12.5 ms, 410 MB/s"): three numbers or more, and fewer than
// two letters for each. Its numbers are what it says, so it is never repetition.
inline bool is_row_of_figures(const LineCounts& counts) {
  return counts.numbers >= 3 && counts.letters < 2 * counts.numbers;
}

// A row of a table of figures: a markdown table row, tab-separated cells, or comma-separated
// cells that are mostly numbers. Such rows differ in exactly what matters, their numbers.
bool is_table_row(std::string_view line);

// ---- Line numbers ----

// The number a line starts with when it is printed with line numbers ("  150→", "150\t",
// "150 | ", "150: "), else nullopt.
std::optional<std::uint64_t> line_number_prefix(std::string_view line);

}  // namespace quillfen::compression
