/*
 * Turns a bitmap held in memory into tightly packed RGB rows, top row first. The header fields are
 * read first, then size, depth, compression, palette and pixel extent are checked in turn, and
 * only then is the output allocated and filled. The copy loop relies on those checks and does no
 * bounds test of its own except on palette indexes. Failures come back as short fixed reasons.
 */
#include "images/bmp_decoder.hpp"

#include <cstdlib>

namespace quillfen::images {
namespace {

constexpr std::size_t file_header_bytes = 14;
constexpr std::uint32_t bi_rgb = 0;
constexpr std::uint32_t bi_bitfields = 3;

// Little-endian read; the caller must have checked that both bytes exist. The unsigned casts stop
// a byte such as 0xFF from being sign-extended over its neighbour.
std::uint32_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return u16(b, at) | (u16(b, at + 2) << 16);
}

struct Header {
  std::int64_t width = 0;
  std::int64_t height = 0;  // negative: top row first
  std::uint32_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t pixel_offset = 0;
  std::uint32_t dib_size = 0;
  std::uint32_t colours = 0;
};

Result<Header, std::string> read_header(std::string_view b) {
  // These 54 bytes cover every fixed field read below, the last of which ends at byte 50.
  if (b.size() < file_header_bytes + 40) return fail(std::string("truncated header"));
  Header h;
  h.pixel_offset = u32(b, 10);
  h.dib_size = u32(b, 14);
  if (h.dib_size < 40 || h.dib_size > 256) return fail(std::string("unsupported header"));
  // Going through int32 keeps the sign, which for the height selects the row order.
  h.width = static_cast<std::int32_t>(u32(b, 18));
  h.height = static_cast<std::int32_t>(u32(b, 22));
  h.bits = u16(b, 28);
  h.compression = u32(b, 30);
  h.colours = u32(b, 46);
  return h;
}

bool usual_masks(std::string_view b, const Header& h) {
  // The masks follow a 40-byte header, or sit inside a V4/V5 header at the same place.
  const std::size_t at = file_header_bytes + 40;
  if (b.size() < at + 12) return false;
  return u32(b, at) == 0x00FF0000 && u32(b, at + 4) == 0x0000FF00 && u32(b, at + 8) == 0x000000FF &&
         h.bits == 32;
}

}  // namespace

Result<DecodedBitmap, std::string> decode_bmp(std::string_view b, std::uint64_t max_pixels) {
  auto header = read_header(b);
  if (!header) return fail(std::move(header).error());
  const Header& h = *header;
  if (h.width <= 0 || h.height == 0) return fail(std::string("empty image"));
  const std::uint64_t width = static_cast<std::uint64_t>(h.width);
  // The height is held in 64 bits, so even the lowest 32-bit value has a positive counterpart. The
  // product below stays within 2^62 and cannot wrap.
  const std::uint64_t height = static_cast<std::uint64_t>(std::llabs(h.height));
  if (width * height > max_pixels) return fail(std::string("over the pixel limit"));
  if (h.bits != 8 && h.bits != 24 && h.bits != 32) return fail(std::string("unsupported depth"));
  if (!(h.compression == bi_rgb || (h.compression == bi_bitfields && usual_masks(b, h)))) {
    return fail(std::string("unsupported compression"));
  }

  std::uint32_t palette_size = 0;
  const std::size_t palette_at = file_header_bytes + h.dib_size;
  if (h.bits == 8) {
    // A colour count of zero means the full 256 entries of four bytes each.
    palette_size = h.colours == 0 ? 256 : h.colours;
    if (palette_size > 256 || palette_at + std::size_t{palette_size} * 4 > b.size()) {
      return fail(std::string("truncated palette"));
    }
  }
  // Rows are padded to a multiple of four bytes. Five pixels at 24 bits take 120 bits: (120 + 31)
  // / 32 * 4 = 16 bytes, one of them padding.
  const std::uint64_t stride = (width * h.bits + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap; dividing by the stride,
  // nonzero because width is at least 1, avoids a large multiplication.
  if (h.pixel_offset > b.size() || (b.size() - h.pixel_offset) / stride < height) {
    return fail(std::string("truncated pixels"));
  }

  DecodedBitmap out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgb.resize(width * height * 3);
  const bool bottom_up = h.height > 0;
  for (std::uint64_t y = 0; y < height; ++y) {
    // For a height of 3 stored bottom-up, output row 0 comes from stored row 2.
    const std::uint64_t source_row = bottom_up ? height - 1 - y : y;
    const char* row = b.data() + h.pixel_offset + source_row * stride;
    char* target = out.rgb.data() + y * width * 3;
    for (std::uint64_t x = 0; x < width; ++x) {
      const char* px;
      if (h.bits == 8) {
        const std::uint8_t index = static_cast<std::uint8_t>(row[x]);
        // A palette may have fewer than 256 entries, so an index can point past it even though the
        // palette itself fits.
        if (index >= palette_size) return fail(std::string("palette index out of range"));
        px = b.data() + palette_at + std::size_t{index} * 4;
      } else {
        // Steps three or four bytes; the fourth byte of a 32-bit pixel is not used.
        px = row + x * (h.bits / 8);
      }
      // Stored blue, green, red.
      target[x * 3] = px[2];
      target[x * 3 + 1] = px[1];
      target[x * 3 + 2] = px[0];
    }
  }
  return out;
}

}  // namespace quillfen::images
