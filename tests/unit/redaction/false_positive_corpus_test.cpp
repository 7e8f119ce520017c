// Zero redactions on ordinary code and data found on the machine: the Debian-installed headers
// of Boost, OpenSSL, spdlog, nghttp2 and Vectorscan, this project's own sources, its
// package-lock.json (sha512 integrity strings), the minified JavaScript of tests/e2e after
// `npm ci` when it is there, git commit hashes, UUIDs and SHA sums.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "redaction/secret_scanner.hpp"

namespace quillfen::redaction {
namespace {

namespace fs = std::filesystem;

struct Corpus {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // One line for each finding, at most 200, so that a rule gone wrong does not flood the report.
  std::vector<std::string> failures;
};

const SecretScanner& scanner() {
  // Built at the first call and shared by all texts, so the rules are set up once and not for
  // every file.
  static const SecretScanner s = *SecretScanner::create({}, {});
  return s;
}

// The text is counted before it is scanned, so `files` and `bytes` stay right even after the list
// of failures is full.
void check_text(Corpus& corpus, const std::string& where, std::string_view text) {
  ++corpus.files;
  corpus.bytes += text.size();
  for (const Finding& f : scanner().find(text)) {
    if (corpus.failures.size() >= 200) return;
    // Shows up to 30 bytes before the finding. Offsets are unsigned, so for a finding at 12 the
    // subtraction would wrap round; it starts at 0 instead.
    const std::size_t from = f.span.begin >= 30 ? f.span.begin - 30 : 0;
    // The last part runs to 10 bytes past the finding: for a span of 50 to 70, `from` is 20 and
    // the count 60, so it covers 20 to 80. substr() cuts it at the end of the text.
    corpus.failures.push_back(fmt::format("{}: {} «{}» in «{}»", where,
                                          scanner().rules()[f.rule].kind,
                                          text.substr(f.span.begin, f.span.end - f.span.begin),
                                          text.substr(from, f.span.end + 10 - from)));
  }
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, which counts as a file of 0 bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has_extension(const fs::path& p, std::initializer_list<std::string_view> exts) {
  // Only the last extension, with its dot and in its own case: "a.min.js" gives ".js".
  const std::string ext = p.extension().string();
  for (auto e : exts) {
    if (ext == e) return true;
  }
  return false;
}

void check_tree(Corpus& corpus, const fs::path& root,
                std::initializer_list<std::string_view> exts, std::uint64_t max_bytes = 0) {
  // A tree that isn't installed is passed over in silence, so the corpus differs between machines.
  // The size check at the end of the test catches one that shrank to almost nothing.
  if (!fs::is_directory(root)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && has_extension(entry.path(), exts)) files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting makes `max_bytes` pick the same files each time for
  // the same tree.
  std::sort(files.begin(), files.end());
  std::uint64_t taken = 0;
  for (const auto& f : files) {
    std::string text = read_file(f);
    taken += text.size();
    check_text(corpus, f.string(), text);
    // Tested after a file is scanned, so the last one is taken whole and the total may go over the
    // bound. 0 means no bound.
    if (max_bytes != 0 && taken >= max_bytes) break;
  }
}

std::string hex_digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  std::string hex;
  // Two digits for each byte, so 10 gives "0a" and a SHA-1 of 20 bytes always has 40 characters.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Lines shaped like `git log`, `sha256sum`, `sha1sum` and `uuidgen` output.
std::string hashes_and_ids(const fs::path& source_root) {
  std::string text;
  // A fixed seed, so the UUIDs are the same from run to run and a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& entry : fs::recursive_directory_iterator(source_root / "src")) {
    if (!entry.is_regular_file()) continue;
    const std::string content = read_file(entry.path());
    text += "commit " + hex_digest(EVP_sha1(), content) + "\nAuthor: Dev <dev@example.org>\n";
    text += hex_digest(EVP_sha256(), content) + "  " + entry.path().string() + "\n";
    text += hex_digest(EVP_sha512(), content) + "  " + entry.path().string() + "\n";
    std::uniform_int_distribution<int> nibble(0, 15);
    std::string uuid;
    for (int i = 0; i < 32; ++i) {
      // Dashes before digits 8, 12, 16 and 20 give the usual groups of 8-4-4-4-12.
      if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
      uuid += "0123456789abcdef"[nibble(rng)];
    }
    text += "id: " + uuid + "\n";
  }
  // Real commit hashes when the checkout has its history.
  if (FILE* git = ::popen(
          fmt::format("git -C '{}' log --format='%H %T %s' -n 2000 2>/dev/null", source_root.string())
              .c_str(),
          "r")) {
    // A longer line is read in several pieces, which are joined again unchanged. Without a
    // repository git prints nothing to read, and the text simply lacks this part.
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, git) != nullptr) text += buffer;
    ::pclose(git);
  }
  return text;
}

TEST(FalsePositiveCorpus, OrdinaryCodeAndDataHaveNothingToRedact) {
  const fs::path source_root = QUILLFEN_SOURCE_DIR;
  Corpus corpus;
  check_tree(corpus, "/usr/include/boost", {".hpp", ".ipp", ".h"});
  check_tree(corpus, "/usr/include/openssl", {".h"});
  check_tree(corpus, "/usr/include/spdlog", {".h"});
  check_tree(corpus, "/usr/include/nghttp2", {".h"});
  check_tree(corpus, "/usr/include/hs", {".h"});
  check_tree(corpus, source_root / "src", {".cpp", ".hpp"});
  check_tree(corpus, source_root / "bench", {".cpp", ".sh", ".md"});
  check_tree(corpus, source_root / "config", {".yaml"});
  check_tree(corpus, source_root / "tests" / "e2e", {".json"}, 0);
  // Minified JavaScript, present only after `npm ci` in tests/e2e.
  check_tree(corpus, source_root / "tests" / "e2e" / "node_modules", {".js", ".mjs"}, 64 << 20);
  check_text(corpus, "hashes and ids", hashes_and_ids(source_root));

  std::string report;
  for (const auto& f : corpus.failures) report += f + "\n";
  EXPECT_TRUE(corpus.failures.empty()) << report;
  // More than 1 MiB (1048576 bytes) must have been scanned; otherwise a machine without the
  // headers would pass with hardly anything checked.
  EXPECT_GT(corpus.bytes, 1u << 20) << "the corpus is too small to mean anything";
  std::printf("false-positive corpus: %llu files, %llu bytes\n",
              static_cast<unsigned long long>(corpus.files),
              static_cast<unsigned long long>(corpus.bytes));
}

}  // namespace
}  // namespace quillfen::redaction
