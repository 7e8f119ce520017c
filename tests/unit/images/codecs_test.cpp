// The small codecs of the image pipeline: base64, data URLs, media types and formats, and the
// BMP decoder.
#include <gtest/gtest.h>

#include "images/base64.hpp"
#include "images/bmp_decoder.hpp"
#include "images/data_url.hpp"
#include "images/image_format.hpp"
#include "support/image_fixtures.hpp"

namespace quillfen::images {
namespace {

// Lengths 0 to 69 meet each remainder modulo 3 many times, so encodings with no, one and two '='
// are covered. Comparing with the test support's encoder catches a mistake that encode and decode
// share, which a round trip alone would let through.
TEST(Base64Test, RoundTripsEveryLengthAndRejectsWhatIsNotBase64) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    const std::string encoded = encode_base64(bytes);
    EXPECT_EQ(encoded, test::base64_encode(bytes));
    auto decoded = decode_base64(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
    // Appending after the checks makes the first turn test the empty string. The cast keeps the
    // low eight bits: n = 0 gives 11, n = 4 gives 159, so bytes above 127 are covered too.
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
  struct Case {
    const char* text;
    bool valid;
  };
  // Padding may be left out whole ("QQ") but not in part ("QQ="). A lone "Q" carries six bits, too
  // few for a byte. Whitespace, the URL-safe '-' and '_', and padding after a full group are
  // refused.
  const Case cases[] = {
      {"", true},       {"QQ", true},     {"QQ==", true},   {"QUI=", true},    {"QUJD", true},
      {"Q", false},     {"QQ=", false},   {"Q===", false},  {"QU=D", false},   {"QU D", false},
      {"QUJD\n", false}, {"QU-_", false}, {"QUJD====", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_base64(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(DataUrlTest, OnlyBase64ImageDataUrlsAreInlineImages) {
  struct Case {
    const char* url;
    bool image;
    const char* media_type;
    const char* parameters;
    const char* payload;
  };
  // The scheme and the base64 marker match in either case, while the media type keeps its
  // spelling. Parameters keep their leading ';', so joining the parts needs no separator. Without
  // a comma there is no payload and no match.
  const Case cases[] = {
      {"data:image/png;base64,iVBOR", true, "image/png", "", "iVBOR"},
      {"DATA:Image/JPEG;BASE64,/9j/", true, "Image/JPEG", "", "/9j/"},
      {"data:image/png;name=a.png;base64,AAAA", true, "image/png", ";name=a.png", "AAAA"},
      {"data:image/png,rawbytes", false, "", "", ""},
      {"data:text/plain;base64,AAAA", false, "", "", ""},
      {"https://example.com/cat.png", false, "", "", ""},
      {"data:image/png;base64", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_image_data_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.image);
    if (!parsed) continue;
    EXPECT_EQ(parsed->media_type, c.media_type);
    EXPECT_EQ(parsed->parameters, c.parameters);
    EXPECT_EQ(parsed->payload, c.payload);
    // Rebuilding writes "data:" and ";base64," in lower case, so the expected text is normalised
    // there. For "DATA:Image/JPEG;BASE64,/9j/" the marker starts at 5 + 10 + 0 = 15 and is 8
    // characters long.
    EXPECT_EQ(make_data_url(parsed->media_type, parsed->parameters, parsed->payload),
              std::string(c.url).replace(0, 5, "data:").replace(
                  5 + parsed->media_type.size() + parsed->parameters.size(), 8, ";base64,"));
  }
}

TEST(ImageFormatTest, AllowedExtensionsAreMatchedAgainstMediaTypes) {
  // Extensions count in either case and with or without the leading dot.
  const auto allowed = allowed_media_types({".png", ".JPG", ".jpeg", ".bmp", "webp"});
  struct Case {
    const char* media_type;
    bool allowed;
  };
  const Case cases[] = {
      {"image/png", true},      {"image/jpeg", true},  {"IMAGE/JPEG", true},
      {"image/jpeg; q=1", true}, {"image/x-ms-bmp", true}, {"image/webp", true},
      {"image/gif", false},     {"image/jpg", false},  {"image/svg+xml", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_media_type(c.media_type, allowed), c.allowed) << c.media_type;
  }
  EXPECT_TRUE(allowed_media_types({}).empty());
}

TEST(ImageFormatTest, FormatsAreKnownByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    ImageFormat format;
  };
  // The explicit lengths matter for the RIFF entry: built from a plain literal, the string would
  // end at the first zero byte.
  const Case cases[] = {
      {std::string("\xFF\xD8\xFF\xE0", 4), ImageFormat::Jpeg},
      {std::string("\x89PNG\r\n\x1A\n", 8), ImageFormat::Png},
      {"GIF89a....", ImageFormat::Gif},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), ImageFormat::Webp},
      {"BM......", ImageFormat::Bmp},
      {"<svg xmlns=", ImageFormat::Unknown},
      {"", ImageFormat::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_format(c.bytes), c.format);
}

TEST(BmpDecoderTest, DecodesRowsInDisplayOrderAndRefusesWhatItCannotRead) {
  auto bitmap = decode_bmp(test::bitmap_bmp(5, 3), 1000);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 5u);
  EXPECT_EQ(bitmap->height, 3u);
  // 5 x 3 pixels of three bytes make 45, so no row padding may remain in the result.
  ASSERT_EQ(bitmap->rgb.size(), 45u);
  EXPECT_EQ(bitmap->rgb.substr(0, 3), std::string("\x20\xC0\x20", 3));  // left: green
  EXPECT_EQ(bitmap->rgb.substr(12, 3), std::string("\xFF\xFF\xFF", 3));  // right: white

  const std::string good = test::bitmap_bmp(8, 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t max_pixels;
  };
  std::string compressed = good;
  compressed[30] = 1;  // RLE8
  std::string zero_width = good;
  // The width is the four bytes at offset 18 of the header.
  zero_width.replace(18, 4, std::string(4, '\0'));
  // 8 x 8 is 64 pixels, one over the limit of 63. The other cases allow 1000, so the limit cannot
  // be what refuses them.
  const Case cases[] = {
      {"over the limit", good, 63},
      {"truncated", good.substr(0, good.size() - 1), 1000},
      {"header only", good.substr(0, 20), 1000},
      {"compressed", compressed, 1000},
      {"zero width", zero_width, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_bmp(c.bytes, c.max_pixels)) << c.name;
  }
}

}  // namespace
}  // namespace quillfen::images
