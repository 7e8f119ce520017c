// compress_text over a corpus of realistic assistant messages (compression_corpus/*.txt):
// pasted files with the question after them, agent context blocks, listings of every tool,
// diffs, build and test logs, stack traces, prose with short code, tables of figures.
// For every message: every prose line comes through byte for byte and in order, every line of a
// pasted file that a stack frame or a path:line reference names is kept, and the kinds of
// blocks shortened are the expected ones. The bytes before and after are printed per message
// and per kind, with totals at the end.
#include "compression/text_compressor.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillfen::compression {
namespace {

const std::filesystem::path corpus_dir =
    std::filesystem::path(QUILLFEN_SOURCE_DIR) / "tests/unit/compression/compression_corpus";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CorpusCase {
  std::string file;
  std::set<BlockKind> shortened;  // the kinds of blocks expected to be shortened
};

void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

using K = BlockKind;
const std::vector<CorpusCase> corpus = {
    {"01_pasted_python_file_question.txt", {K::File}},
    {"02_file_tag_attachment_traceback.txt", {K::File}},
    {"03_agent_context_blocks.txt", {K::File}},
    {"04_ls_long_listing.txt", {K::Listing}},
    {"05_find_output.txt", {K::Listing}},
    {"06_tree_output.txt", {K::Listing}},
    {"07_du_output.txt", {K::Listing}},
    {"08_git_status_short.txt", {K::Listing}},
    {"09_git_ls_files.txt", {K::Listing}},
    {"10_git_diff_multi_file.txt", {K::Diff}},
    {"11_diff_u_plain.txt", {}},
    {"12_ninja_build_log.txt", {K::Repetition}},
    {"13_pytest_log.txt", {K::Repetition}},
    {"14_java_stackoverflow.txt", {K::File, K::Repetition}},
    {"15_node_typeerror.txt", {K::File}},
    {"16_markdown_prose_short_code.txt", {}},
    {"17_tables_of_figures.txt", {}},
    {"18_progress_log_spam.txt", {K::Repetition}},
    {"19_docker_build_log.txt", {K::File}},
    {"20_rust_compiler_errors.txt", {K::File}},
    {"21_go_panic.txt", {K::File}},
    {"22_long_plain_question.txt", {}},
    {"23_crlf_git_status_windows.txt", {K::Listing}},
    {"24_numbered_read_tool_output.txt", {K::File}},
    {"25_kubectl_logs.txt", {K::Repetition}},
    {"26_sql_migration_diff.txt", {K::Diff}},
    {"27_gcc_warnings.txt", {}},
    {"28_mixed_listing_file_diff.txt", {K::Listing, K::File}},
    {"29_json_package_paste.txt", {K::File}},
    {"30_bare_numbers_and_ids.txt", {}},
    {"31_yaml_manifest_error.txt", {K::File}},
    {"32_ruby_trace.txt", {K::File}},
    {"33_python_recursion_error.txt", {}},
    {"34_tsc_errors.txt", {K::File}},
    // Data that looks like a column of names but is not a file listing: each must pass whole.
    {"35_csv_sales_question.txt", {}},
    {"36_tsv_tables.txt", {}},
    {"37_requirements_txt.txt", {}},
    {"38_email_list.txt", {}},
    {"39_printenv_output.txt", {}},
    {"40_pins_tags_timings.txt", {}},
};

// Lines with their endings, so that "byte for byte" includes the ending.
std::vector<std::string> whole_lines(std::string_view text) {
  std::vector<std::string> out;
  for (const Line& line : split_lines(text)) out.emplace_back(whole_of(text, line));
  return out;
}

// The test's own reading of line references, independent of find_line_references: a file
// name and a line number, or a line number alone ("line 150").
struct Named {
  std::string file;  // last path component, or empty
  std::uint64_t line;
};

std::vector<Named> named_lines(const std::string& text) {
  static const std::regex path_line(R"(([\w./-]+\.[A-Za-z0-9_]+)[:(](\d+))");
  static const std::regex python_frame(R"re(File "([^"]+)", line (\d+))re");
  static const std::regex line_word(R"(\b[Ll]ines? (\d+)(?:-(\d+))?)");
  std::vector<Named> out;
  auto base = [](const std::string& p) { return std::filesystem::path(p).filename().string(); };
  for (std::sregex_iterator it(text.begin(), text.end(), path_line), end; it != end; ++it) {
    out.push_back({base((*it)[1]), std::stoull((*it)[2])});
  }
  for (std::sregex_iterator it(text.begin(), text.end(), python_frame), end; it != end; ++it) {
    out.push_back({base((*it)[1]), std::stoull((*it)[2])});
  }
  for (std::sregex_iterator it(text.begin(), text.end(), line_word), end; it != end; ++it) {
    const std::uint64_t first = std::stoull((*it)[1]);
    const std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    for (std::uint64_t n = first; n <= last; ++n) out.push_back({"", n});
  }
  return out;
}

// The content line a file block holds for line number n: by its printed number when the
// content is numbered ("   150→"), else by position.
std::optional<std::string> file_line(const std::vector<std::string>& lines, const Block& block,
                                     std::uint64_t n) {
  static const std::regex numbered(R"(^ *(\d+)(?:\xE2\x86\x92|\t| \|))");
  for (std::size_t i = block.begin + 1; i + 1 < block.end; ++i) {
    std::smatch m;
    if (!std::regex_search(lines[i], m, numbered)) break;
    if (std::stoull(m[1]) == n) return lines[i];
  }
  const std::size_t index = block.begin + n;  // line 1 is the first content line
  if (n == 0 || index + 1 >= block.end) return std::nullopt;
  std::smatch m;
  if (std::regex_search(lines[block.begin + 1], m, numbered)) return std::nullopt;
  return lines[index];
}

struct Totals {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::array<KindStats, block_kind_count> by_kind{};
};
Totals totals;

class CompressionCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CompressionCorpusTest, KeepsProseAndNamedLines) {
  const CorpusCase& c = GetParam();
  const std::string input = read_file(corpus_dir / c.file);
  ASSERT_FALSE(input.empty()) << c.file;
  const Settings settings;
  const CompressionResult result = compress_text(input, settings);
  const std::string& output = result.changed ? result.text : input;

  // Every prose line, in order, byte for byte with its ending.
  const ScannedText scanned = scan_blocks(input, settings.max_listing_entries);
  const std::vector<std::string> in_lines = whole_lines(input);
  const std::vector<std::string> out_lines = whole_lines(output);
  std::size_t at = 0;
  for (const Block& block : scanned.blocks) {
    if (block.kind != BlockKind::Prose) continue;
    for (std::size_t i = block.begin; i < block.end; ++i) {
      while (at < out_lines.size() && out_lines[at] != in_lines[i]) ++at;
      ASSERT_LT(at, out_lines.size()) << c.file << ": prose line lost: " << in_lines[i];
      ++at;
    }
  }

  // Every line of a pasted file that the message names by number.
  for (const Named& named : named_lines(input)) {
    for (const Block& block : scanned.blocks) {
      if (block.kind != BlockKind::File) continue;
      const std::string block_file = std::filesystem::path(block.name).filename().string();
      if (!named.file.empty() && !block_file.empty() && named.file != block_file) continue;
      const auto line = file_line(in_lines, block, named.line);
      if (!line) continue;
      EXPECT_NE(std::find(out_lines.begin(), out_lines.end(), *line), out_lines.end())
          << c.file << ": line " << named.line << " of " << named.file << " lost: " << *line;
    }
  }

  // The blocks shortened are the expected kinds, and only those.
  for (std::size_t k = 0; k < block_kind_count; ++k) {
    const auto kind = static_cast<BlockKind>(k);
    EXPECT_EQ(result.of(kind).blocks > 0, c.shortened.contains(kind))
        << c.file << ": " << to_string(kind);
  }
  EXPECT_EQ(result.changed, !c.shortened.empty());

  std::string kinds;
  for (std::size_t k = 0; k < block_kind_count; ++k) {
    const KindStats& s = result.by_kind[k];
    totals.by_kind[k] += s;
    if (s.blocks == 0) continue;
    kinds += fmt::format(" {}:{}x {}->{}", to_string(static_cast<BlockKind>(k)), s.blocks,
                         s.bytes_before, s.bytes_after);
  }
  totals.before += input.size();
  totals.after += output.size();
  std::cout << fmt::format(
      "[corpus] {:<40} {:>6} -> {:>6} bytes ({:>5.1f}%){}\n", c.file, input.size(), output.size(),
      100.0 * static_cast<double>(output.size()) / static_cast<double>(input.size()), kinds);
}

INSTANTIATE_TEST_SUITE_P(Messages, CompressionCorpusTest, ::testing::ValuesIn(corpus),
                         [](const ::testing::TestParamInfo<CorpusCase>& info) {
                           std::string name = info.param.file.substr(0, info.param.file.find('.'));
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return "m" + name;
                         });

// Every file of the corpus directory is in the table above, so none goes unchecked.
TEST(CompressionCorpusFiles, AllListed) {
  std::set<std::string> listed;
  for (const auto& c : corpus) listed.insert(c.file);
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir)) {
    present.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, present);
  EXPECT_GE(present.size(), 30u);
}

class CorpusTotals : public ::testing::Environment {
 public:
  void TearDown() override {
    if (totals.before == 0) return;
    std::cout << fmt::format(
        "[corpus] total {} -> {} bytes ({:.1f}%)\n", totals.before, totals.after,
        100.0 * static_cast<double>(totals.after) / static_cast<double>(totals.before));
    for (std::size_t k = 1; k < block_kind_count; ++k) {
      const KindStats& s = totals.by_kind[k];
      std::cout << fmt::format("[corpus]   {:<10} {:>3} blocks {:>7} -> {:>6} bytes\n",
                               to_string(static_cast<BlockKind>(k)), s.blocks, s.bytes_before,
                               s.bytes_after);
    }
  }
};
const auto* const corpus_totals = ::testing::AddGlobalTestEnvironment(new CorpusTotals);

}  // namespace
}  // namespace quillfen::compression
