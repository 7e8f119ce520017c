// Which recognised words are painted over: exact matches of the text scanner, values of
// secret-named assignments at any confidence, key prefixes read through OCR's usual
// confusions, random-looking words; and what is left readable.
#include "images/ocr_secret_finder.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/synthetic_secrets.hpp"

namespace quillfen::images {
namespace {

const redaction::SecretScanner& scanner() {
  static const redaction::SecretScanner made = *redaction::SecretScanner::create({}, {});
  return made;
}

// Words of each line 10 px per character with a 10 px gap, lines 30 px apart. A word written
// "~word" was read with confidence 0.1, any other with 0.9.
std::vector<OcrWord> page(const std::vector<std::string>& lines) {
  std::vector<OcrWord> words;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    std::istringstream in(lines[l]);
    int x = 0;
    for (std::string w; in >> w;) {
      float confidence = 0.9f;
      if (w.front() == '~') {
        confidence = 0.1f;
        w.erase(0, 1);
      }
      const int width = static_cast<int>(w.size()) * 10;
      words.push_back(OcrWord{w, confidence, PixelBox{x, static_cast<int>(l) * 30, width, 20}, l});
      x += width + 10;
    }
  }
  return words;
}

// Whether the painted boxes cover the middle of word `index`.
bool covered(const SecretPaint& paint, const std::vector<OcrWord>& words, std::size_t index) {
  const PixelBox& b = words.at(index).box;
  const int cx = b.left + b.width / 2;
  const int cy = b.top + b.height / 2;
  for (const PixelBox& p : paint.boxes) {
    if (cx >= p.left && cx < p.left + p.width && cy >= p.top && cy < p.top + p.height) return true;
  }
  return false;
}

TEST(OcrSecretFinderTest, PaintsWhatLooksLikeASecretAndLeavesTheRest) {
  test::SecretMaker make(5);
  const std::string key_id = make.aws_access_key_id();
  std::string misread = key_id;
  misread[2] = 'T';  // AKIA read as AKTA
  misread[8] = misread[8] == 'O' ? '0' : 'O';
  const std::string github = make.github_classic();
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::size_t> painted;  // word indexes over the whole page
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"exact key", {"key: " + key_id + " ok"}, {1}, {"aws-access-key-id"}},
      {"github token among words", {"export GH=x " + github}, {2}, {"github-token"}},
      {"misread key prefix", {"id " + misread + " done"}, {1}, {"aws-access-key-id"}},
      {"assignment with spaces, unsure value", {"PASSWORD = ~hunter2x"}, {2}, {"password"}},
      {"assignment, value in the next word", {"\"api_key\": ~zzq"}, {1}, {"generic-secret"}},
      {"random word", {"sha 3f786850e387550fdab836ed7e6dc881de23001b"}, {1},
       {"high-entropy-string"}},
      {"ordinary prose", {"The quick brown fox jumps over the lazy dog"}, {}, {}},
      {"paths and versions", {"/usr/lib/x86_64-linux-gnu/libvips.so.42 v8.14.1-3+deb12u3"}, {}, {}},
      {"long word without digits", {"internationalization responsibilities"}, {}, {}},
      {"unsure random word outside an assignment", {"~3f786850e387550fdab836ed7e6dc881de23001b"},
       {}, {}},
      {"secret name without a value", {"rotate the secret tomorrow"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = page(c.lines);
    const SecretPaint paint = find_secret_words(words, scanner(), 0.3f);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool expected =
          std::find(c.painted.begin(), c.painted.end(), i) != c.painted.end();
      EXPECT_EQ(covered(paint, words, i), expected) << "word " << i << " " << words[i].text;
    }
    std::vector<std::string> kinds;
    for (const auto& [kind, n] : paint.summary.per_kind) kinds.push_back(kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(OcrSecretFinderTest, ANameValueWordIsPaintedFromItsValueOnward) {
  test::SecretMaker make(9);
  const std::string word = "AWS_SECRET_ACCESS_KEY=" + make.aws_secret();
  const auto words = page({"export " + word});
  const SecretPaint paint = find_secret_words(words, scanner(), 0.3f);
  ASSERT_FALSE(paint.boxes.empty());
  const PixelBox& w = words[1].box;
  int left = w.left + w.width;
  for (const PixelBox& b : paint.boxes) left = std::min(left, b.left);
  // The name stays readable up to about the '=' (22 characters of 10 px).
  EXPECT_GE(left, w.left + 200);
  EXPECT_LE(left, w.left + 220);
  EXPECT_EQ(paint.summary.per_kind.count("aws-secret-access-key"), 1u);
}

}  // namespace
}  // namespace quillfen::images
