// The image processor on images made at test time: shrinking with orientation applied,
// metadata stripped, alpha kept, BMP to PNG, animated GIFs and damaged files left alone, and
// the painting of secrets that OCR finds.
#include "images/image_processor.hpp"

#include <gtest/gtest.h>

#include "images/vips_runtime.hpp"
#include "support/image_fixtures.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::images {
namespace {

using test::decode_image;

// Built on the first call and shared afterwards; callers get a copy of the pointer.
std::shared_ptr<const redaction::SecretScanner> scanner() {
  static auto made = std::make_shared<const redaction::SecretScanner>(
      *redaction::SecretScanner::create({}, {}));
  return made;
}

// OCR is switched off whatever the caller's settings say, which is why a null scanner can be
// passed. Tests that need painting must build an ImageProcessor themselves.
ImageProcessor processor(ImageSettings settings = {}) {
  EXPECT_TRUE(start_vips());
  settings.ocr = false;
  return ImageProcessor(settings, nullptr);
}

// The margin of 60 between red and blue leaves room for the colour shifts of lossy JPEG encoding.
bool red_dominant(const std::vector<double>& p) { return p.at(0) > p.at(2) + 60; }
bool blue_dominant(const std::vector<double>& p) { return p.at(2) > p.at(0) + 60; }

TEST(ImageProcessorTest, PhotoIsTurnedUprightShrunkAndStrippedOfExif) {
  const std::string photo = test::photo_jpeg(2400, 1800, 6, true);
  // Shows that the fixture does carry GPS data; otherwise its absence from the output would prove
  // nothing.
  ASSERT_TRUE(decode_image(photo).has_gps);
  const ProcessedImage out = processor().process(photo);
  ASSERT_EQ(out.outcome, ImageOutcome::Resized) << out.failure;
  EXPECT_EQ(out.format, ImageFormat::Jpeg);
  // The input size is reported as stored, before orientation is applied, while the output size is
  // the upright one.
  EXPECT_EQ(out.width_in, 2400u);
  EXPECT_EQ(out.height_in, 1800u);
  const auto sent = decode_image(out.bytes);
  // Orientation 6 stands the stored landscape upright: 1800 x 2400 displayed, 768 x 1024 sent.
  EXPECT_EQ(sent.width, 768);
  EXPECT_EQ(sent.height, 1024);
  EXPECT_EQ(out.width_out, 768u);
  EXPECT_EQ(out.height_out, 1024u);
  EXPECT_FALSE(sent.has_exif);
  EXPECT_FALSE(sent.has_gps);
  // The pixels are already turned, so a leftover tag of 6 would make a viewer turn them a second
  // time.
  EXPECT_EQ(sent.orientation, 1);
  // The stored top (red) is the displayed right side once turned clockwise.
  EXPECT_TRUE(red_dominant(sent.pixel(700, 512)));
  // In an image 768 wide, x = 700 lies near the right edge and x = 60 near the left, both at
  // mid-height. Checking the two sides tells a clockwise turn from a counter-clockwise one.
  EXPECT_TRUE(blue_dominant(sent.pixel(60, 512)));
  EXPECT_LT(out.bytes.size(), photo.size());
}

TEST(ImageProcessorTest, EachFormatGoesOnInItsFamily) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageOutcome outcome;
    ImageFormat format;
    int width, height, bands;
  };
  // The longer side is brought to 1024: 900 x 1024 / 1400 = 658.3, hence 658. The BMP and the
  // small JPEG already fit, so they keep their size and count as Recompressed instead of Resized.
  // Four bands mean that alpha was kept.
  const Case cases[] = {
      {"png with alpha", test::alpha_png(1400, 900), ImageOutcome::Resized, ImageFormat::Png, 1024,
       658, 4},
      {"bmp", test::bitmap_bmp(300, 200), ImageOutcome::Recompressed, ImageFormat::Png, 300, 200,
       3},
      {"small jpeg with exif", test::photo_jpeg(640, 480, 1, true), ImageOutcome::Recompressed,
       ImageFormat::Jpeg, 640, 480, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessedImage out = processor().process(c.bytes);
    ASSERT_EQ(out.outcome, c.outcome) << out.failure;
    EXPECT_EQ(out.format, c.format);
    const auto sent = decode_image(out.bytes);
    EXPECT_EQ(sent.width, c.width);
    EXPECT_EQ(sent.height, c.height);
    EXPECT_EQ(sent.bands, c.bands);
    EXPECT_FALSE(sent.has_exif);
  }
}

TEST(ImageProcessorTest, AlphaAndColoursSurvive) {
  // The output is 1024 wide, so the halves meet near x = 512. Both samples lie far from that edge,
  // where resizing could blend the alpha values, and can be compared exactly.
  const auto png = decode_image(processor().process(test::alpha_png(1400, 900)).bytes);
  EXPECT_EQ(png.pixel(900, 300).at(3), 0);    // transparent right half
  EXPECT_EQ(png.pixel(100, 300).at(3), 255);  // opaque left half
  const auto bmp = decode_image(processor().process(test::bitmap_bmp(300, 200)).bytes);
  const auto green = bmp.pixel(10, 10);
  EXPECT_GT(green.at(1), 150) << green.at(0) << "," << green.at(1) << "," << green.at(2) << " bands " << bmp.bands;
  EXPECT_LT(green.at(0), 80);
  EXPECT_GT(bmp.pixel(290, 190).at(0), 240);  // white right half, rows not flipped
}

TEST(ImageProcessorTest, OriginalGoesOnWhenNothingIsGained) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case feeds the processor its own output, so a second pass must find nothing to do.
  // The GIF is left alone although 1600 x 1200 is over the 1024 that other images are shrunk to.
  const Case cases[] = {
      // Processed once already: nothing to strip, nothing to shrink, no smaller encoding.
      {"processed png", processor().process(test::alpha_png(1400, 900)).bytes},
      {"animated gif", test::animated_gif(1600, 1200, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessedImage out = processor().process(c.bytes);
    EXPECT_EQ(out.outcome, ImageOutcome::Unchanged) << out.failure;
    // An unchanged result carries no bytes, so a caller has to check the outcome and go on with
    // its own input.
    EXPECT_TRUE(out.bytes.empty());
  }
}

TEST(ImageProcessorTest, BadInputFailsWithoutDecoding) {
  const std::string photo = test::photo_jpeg(800, 600, 1, false);
  const std::string large = test::photo_jpeg(2400, 1800, 1, false);
  struct Case {
    const char* name;
    std::string bytes;
    std::string failure;
  };
  // The bombs are refused for the size they declare: 12000 x 10000 is 120 million pixels, and the
  // patched BMP header holds 0x4E20 = 20000 for both width and height, 400 million. The truncated
  // BMP has 300 bytes left for 4096 pixels. Failures of the BMP decoder carry the prefix "bitmap:
  // ".
  const Case cases[] = {
      {"not an image", "hello, world", "not a known image format"},
      {"truncated jpeg", photo.substr(0, photo.size() / 2), "undecodable or truncated"},
      // Large enough to be shrunk while decoding: the shrinking loader stops at the cut too.
      {"truncated large jpeg", large.substr(0, large.size() / 2), "undecodable or truncated"},
      {"corrupt png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(200, 'x'),
       "undecodable or truncated"},
      {"png bomb", test::bomb_png(12000, 10000), "over the pixel limit"},
      {"bmp bomb", test::bitmap_bmp(4, 4).replace(18, 8, std::string("\x20\x4E\x00\x00\x20\x4E\x00\x00", 8)),
       "bitmap: over the pixel limit"},
      {"truncated bmp", test::bitmap_bmp(64, 64).substr(0, 300), "bitmap: truncated pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessedImage out = processor().process(c.bytes);
    EXPECT_EQ(out.outcome, ImageOutcome::Failed);
    // The whole text is compared, so rewording a failure message means changing this table as
    // well.
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_TRUE(out.bytes.empty());
  }
}

TEST(ImageProcessorTest, SettingsAreHonoured) {
  const std::string photo = test::photo_jpeg(1600, 1200, 1, true);
  ImageSettings keep;
  keep.strip_metadata = false;
  keep.max_dimension = 800;
  const ProcessedImage kept = processor(keep).process(photo);
  ASSERT_EQ(kept.outcome, ImageOutcome::Resized) << kept.failure;
  // Metadata is kept even though the image was shrunk and encoded again, so stripping depends on
  // its own setting and not on resizing.
  EXPECT_TRUE(decode_image(kept.bytes).has_gps);
  ImageSettings small;
  small.max_dimension = 300;
  small.jpeg_quality = 40;
  const ProcessedImage out = processor(small).process(photo);
  ASSERT_EQ(out.outcome, ImageOutcome::Resized);
  EXPECT_EQ(decode_image(out.bytes).width, 300);
  // The aspect ratio holds: 1200 x 300 / 1600 = 225.
  EXPECT_EQ(decode_image(out.bytes).height, 225);
  // A pure function of the bytes and the settings.
  EXPECT_EQ(processor(small).process(photo).bytes, out.bytes);
}

TEST(ImageProcessorTest, SecretsInAScreenshotArePaintedAndTheRestStaysReadable) {
  // This test does not go through processor(), which would turn OCR off, so it has to start vips
  // itself.
  ASSERT_TRUE(start_vips());
  test::SecretMaker maker(77);
  const std::string key_id = maker.aws_access_key_id();
  const std::string secret = maker.aws_secret();
  const std::string screenshot = test::terminal_png(
      1280, 800,
      {"$ cat ~/.aws/credentials", "[default]", "aws_access_key_id = " + key_id,
       "aws_secret_access_key = " + secret, "$ echo deployment finished successfully"});
  // Default settings: read at the size it is sent, 1024 x 640.
  const ProcessedImage out = ImageProcessor(ImageSettings{}, scanner()).process(screenshot);
  ASSERT_EQ(out.outcome, ImageOutcome::Resized) << out.failure;
  EXPECT_FALSE(out.painted.empty());
  const std::string text = test::ocr_text(out.bytes);
  // Fragments are searched for because a single misread character would hide a full key that was
  // still visible. Skipping the first four characters leaves out the key ID's fixed prefix.
  EXPECT_EQ(text.find(key_id.substr(4, 8)), std::string::npos) << text;
  EXPECT_EQ(text.find(secret.substr(0, 10)), std::string::npos) << text;
  // These words show that OCR could read the result and that painting spared the ordinary text. A
  // blank image would pass the two searches above.
  EXPECT_NE(text.find("deployment"), std::string::npos) << text;
  EXPECT_NE(text.find("credentials"), std::string::npos) << text;
}

}  // namespace
}  // namespace quillfen::images
