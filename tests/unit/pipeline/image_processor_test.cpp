/*
 * Checks how an image is kept or dropped on the evidence of its path alone. A table of cases sets
 * up the configuration, passes one path through process() and compares the reason, output path and
 * transmission. Directory entries and decorative words are matched against a lower-cased path,
 * while the result reports the path as it was given. A separate test pins that
 * is_decorative_path() leaves the lower-casing to its caller.
 */
#include "pipeline/image_processor.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen::pipeline {
namespace {

using types::ImageInput;
using types::ImageTransmission;

// Both reasons are compared word for word with what process() returns.
constexpr const char* dropped = "Decorative image (logo/icon/favicon)";
constexpr const char* passed = "Image passed relevance check, using compressed format";

struct Case {
  std::string name;
  std::string path;
  bool goes_on;
  bool drop_decorative = true;
  // Rows that leave this out run with the directories of the default configuration.
  std::vector<std::string> ignored_directories = config::ImagePipelineConfig().ignored_directories;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ImageProcessorTest : public ::testing::TestWithParam<Case> {};

TEST_P(ImageProcessorTest, Decides) {
  const Case& c = GetParam();
  config::ImagePipelineConfig config;
  config.drop_decorative = c.drop_decorative;
  config.ignored_directories = c.ignored_directories;
  const ImageProcessor processor(config);

  const auto result = processor.process(ImageInput{c.path, std::nullopt});
  EXPECT_EQ(result.path, c.path);
  EXPECT_FALSE(result.ocr_text.has_value());
  EXPECT_FALSE(result.caption.has_value());
  // The two outcomes exclude each other: a kept image has an output path equal to its input, a
  // dropped one has none.
  if (c.goes_on) {
    EXPECT_EQ(result.reason, passed);
    EXPECT_EQ(result.output_path, c.path);
    EXPECT_EQ(result.transmission, ImageTransmission::Compressed);
  } else {
    EXPECT_EQ(result.reason, dropped);
    EXPECT_FALSE(result.output_path.has_value());
    EXPECT_EQ(result.transmission, ImageTransmission::Dropped);
  }
}

// "Images" is dropped because the path is lower-cased first, whereas a configured "Assets" is not
// and so cannot match. Words match inside others, as "icon" does in "lexicon".
INSTANTIATE_TEST_SUITE_P(
    Paths, ImageProcessorTest,
    ::testing::Values(
        Case{"AssetsDirectoryDropped", "/home/dev/app/assets/photo.png", false},
        Case{"OrdinaryPathGoesOn", "/home/dev/app/screens/error.png", true},
        Case{"BackslashDirectoryAfterLowerCasing", "C:\\proj\\Images\\shot.png", false},
        Case{"DirectoryNeedsLeadingSeparator", "assets/photo.png", true},
        Case{"MixedSeparatorsDoNotCount", "/proj\\assets/x.png", true},
        Case{"DecorativeWordKeepsOriginalCase", "/tmp/Logo.PNG", false},
        Case{"SvgEnding", "/tmp/diagram.SVG", false}, Case{"IcoEnding", "/tmp/site.ico", false},
        Case{"WordInsideWord", "/tmp/lexicon.png", false}, Case{"EmptyPathGoesOn", "", true},
        Case{"ShortPathGoesOn", "ico", true},
        Case{"DropDecorativeOffKeepsFavicon", "/www/favicon.ico", true, false},
        Case{"CapitalisedEntryNeverMatches", "/app/Assets/photo.png", true, true, {"Assets"}},
        Case{"EmptyEntryMatchesDoubleSlash", "https://example.com/photo.png", false, true, {""}},
        Case{"EmptyEntryMatchesDoubleBackslash", "\\\\server\\share\\photo.png", false, true, {""}},
        Case{"EmptyEntryNeedsTwoSeparators", "/a/photo.png", true, true, {""}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Lower-case input is the caller's duty.
TEST(ImageProcessorTest, IsDecorativePathDoesNotLowerCase) {
  const ImageProcessor processor{config::ImagePipelineConfig()};
  EXPECT_FALSE(processor.is_decorative_path("/tmp/LOGO.png"));
  EXPECT_TRUE(processor.is_decorative_path("/tmp/logo.png"));
}

}  // namespace
}  // namespace quillfen::pipeline
