#include "compression/listing_shortener.hpp"

#include <algorithm>

#include "compression/line_classifier.hpp"

namespace quillfen::compression {
namespace {

// One ls -l row without the columns that are switched off; other rows as written.
void write_entry(ShortenedText& out, std::size_t i, ListingColumns columns) {
  const std::string_view line = out.line(i);
  const ListingEntry entry = classify_listing_entry(line);
  const bool drop_size = entry.long_format && !columns.sizes;
  const bool drop_date = entry.long_format && !columns.timestamps;
  if (!drop_size && !drop_date) {
    out.copy_lines(i, i + 1);
    return;
  }
  // The size column comes right before the date, so the kept pieces are: up to the size,
  // the size itself when kept, the date when kept, and the name.
  out.append(line.substr(0, entry.size_begin));
  if (!drop_size) out.append(line.substr(entry.size_begin, entry.size_end - entry.size_begin));
  if (!drop_date) out.append(line.substr(entry.date_begin, entry.date_end - entry.date_begin));
  out.append(line.substr(entry.date_end));
  out.append(out.ending(i));
}

}  // namespace

void shorten_listing(ShortenedText& out, std::size_t begin, std::size_t end, std::uint64_t limit,
                     ListingColumns columns) {
  const std::size_t lines = end - begin;
  out.marker(begin, "{} lines -> showing first {}", lines, limit);
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(limit, lines));
  for (std::size_t i = begin; i < begin + kept; ++i) write_entry(out, i, columns);
}

}  // namespace quillfen::compression
