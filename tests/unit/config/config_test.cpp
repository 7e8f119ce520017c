/*
 * Checks how YAML text, a single file or a search through candidate files becomes a Config or a
 * ConfigError. Tables of documents go through Config::from_yaml; a document that loads is compared
 * field by field, by rendering the whole Config as text and setting it against the defaults with
 * the case's own change applied. Documents that fail are compared by error kind and message, and
 * oversized or self-referencing ones must be refused. The search tests change the working
 * directory, environment and log sinks of the whole process, so their fixture saves these first
 * and puts them back. The redaction section is not part of the rendered text and has its own test
 * at the end.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/logging.hpp"
#include "support/process.hpp"

namespace quillfen::config {
namespace {

namespace fs = std::filesystem;
using Kind = ConfigError::Kind;

// Every field in one text, so that a mismatch shows which field differs. Floats print in
// their shortest round-trip form, which tells 0.8f from any other float, -0 from 0 and nan.
std::string render(const Config& c) {
  // Comparisons of whole configurations see just the fields listed here. A new field needs a line
  // of its own, or a wrong value in it would pass unnoticed.
  std::string out;
  // The value parameter is generic so that fmt formats each type in its own way; the lists of
  // strings work through fmt/ranges.h.
  auto line = [&out](std::string_view key, const auto& value) {
    out += fmt::format("{}={}\n", key, value);
  };
  line("server.bind", c.server.bind);
  line("server.upstream_url", c.server.upstream_url);
  line("server.anthropic_upstream_url", c.server.anthropic_upstream_url);
  line("server.upstream_timeout_secs", c.server.upstream_timeout_secs);
  line("server.sanitize_tools", c.server.sanitize_tools);
  line("server.forward_other_paths", c.server.forward_other_paths);
  line("server.chat_max_body_mb", c.server.chat_max_body_mb);
  line("llm.endpoint", c.llm.endpoint);
  line("llm.model", c.llm.model);
  line("llm.max_context", c.llm.max_context);
  line("llm.temperature", c.llm.temperature);
  line("llm.top_p", c.llm.top_p);
  line("llm.top_k", c.llm.top_k);
  line("llm.repeat_penalty", c.llm.repeat_penalty);
  line("llm.timeout_secs", c.llm.timeout_secs);
  line("llm.answer_timeout_secs", c.llm.answer_timeout_secs);
  line("routing.local_only_intents", c.routing.local_only_intents);
  line("routing.remote_only_intents", c.routing.remote_only_intents);
  line("routing.confidence_threshold", c.routing.confidence_threshold);
  line("routing.uncertain_fallback_to_remote", c.routing.uncertain_fallback_to_remote);
  // The enumeration is turned into the word used in the YAML. Any value other than Llm prints as
  // "fixed", so a third value would need its own branch.
  line("routing.local_answers", c.routing.local_answers == LocalAnswers::Llm ? "llm" : "fixed");
  line("routing.process_streams", c.routing.process_streams);
  line("text_compression.max_files_in_listing", c.text_compression.max_files_in_listing);
  line("text_compression.max_lines_per_file", c.text_compression.max_lines_per_file);
  line("text_compression.max_diff_hunks", c.text_compression.max_diff_hunks);
  line("text_compression.include_file_sizes", c.text_compression.include_file_sizes);
  line("text_compression.include_timestamps", c.text_compression.include_timestamps);
  line("text_compression.enabled", c.text_compression.enabled);
  line("text_compression.roles", c.text_compression.roles);
  line("image_pipeline.enabled", c.image_pipeline.enabled);
  line("image_pipeline.max_dimension", c.image_pipeline.max_dimension);
  // The field is 8 bits wide. The cast makes it print as a number such as 75 however character
  // types are formatted.
  line("image_pipeline.jpeg_quality", static_cast<unsigned>(c.image_pipeline.jpeg_quality));
  line("image_pipeline.strip_metadata", c.image_pipeline.strip_metadata);
  line("image_pipeline.ocr_engine", c.image_pipeline.ocr_engine);
  line("image_pipeline.ocr_fallback_threshold", c.image_pipeline.ocr_fallback_threshold);
  line("image_pipeline.vision_caption_max_tokens", c.image_pipeline.vision_caption_max_tokens);
  line("image_pipeline.drop_decorative", c.image_pipeline.drop_decorative);
  line("image_pipeline.allowed_extensions", c.image_pipeline.allowed_extensions);
  line("image_pipeline.ignored_directories", c.image_pipeline.ignored_directories);
  line("tool_execution.enabled", c.tool_execution.enabled);
  line("tool_execution.allowed_commands", c.tool_execution.allowed_commands);
  line("tool_execution.command_timeout_sec", c.tool_execution.command_timeout_sec);
  line("tool_execution.max_output_bytes", c.tool_execution.max_output_bytes);
  line("tool_execution.require_confirmation_for", c.tool_execution.require_confirmation_for);
  line("cache.enabled", c.cache.enabled);
  line("cache.ttl_minutes", c.cache.ttl_minutes);
  line("cache.similarity_threshold", c.cache.similarity_threshold);
  line("cache.image_hash_cache", c.cache.image_hash_cache);
  line("cache.cache_dir", c.cache.cache_dir);
  line("cache.only_deterministic", c.cache.only_deterministic);
  line("cache.max_size_mb", c.cache.max_size_mb);
  line("cache.embedding_model", c.cache.embedding_model);
  line("cache.embedding_endpoint", c.cache.embedding_endpoint);
  line("logging.level", c.logging.level);
  line("logging.format", c.logging.format);
  // The wrapper keeps an absent file apart from one with an odd name: a file called none prints as
  // "some(none)", an absent one as "none".
  line("logging.file", c.logging.file ? "some(" + *c.logging.file + ")" : std::string("none"));
  line("logging.include_request_id", c.logging.include_request_id);
  return out;
}

// The built-in section defaults, as every section record's default constructor gives them.
Config section_defaults() { return Config{}; }

// The debug form starts with the error kind, as in Parse("..."), so a failed assertion shows both
// kind and message.
std::string describe(const ConfigError& e) { return e.debug(); }

// ---- Defaults ----

TEST(ConfigDefaults, EmptyMappingGivesTheSectionDefaultsOfAllEightSections) {
  // Here the sections are absent altogether. A section that is present but empty is a different
  // case and can give other values, as the routing entries of load_cases show.
  auto loaded = Config::from_yaml("{}");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(render(*loaded), render(section_defaults()));
  // A few values written out, so that the records' defaults are pinned here too.
  EXPECT_EQ(loaded->server.bind, "127.0.0.1:8080");
  EXPECT_EQ(loaded->server.upstream_url, "https://api.openai.com/v1");
  EXPECT_EQ(loaded->server.anthropic_upstream_url, "https://api.anthropic.com/v1");
  EXPECT_EQ(loaded->server.chat_max_body_mb, 2u);
  EXPECT_EQ(loaded->llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
  EXPECT_EQ(loaded->routing.local_only_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(loaded->routing.remote_only_intents,
            (std::vector<std::string>{"ARCHITECTURE", "EXPLORATION"}));
  EXPECT_EQ(loaded->routing.confidence_threshold, 0.8f);
  // Widening the 32-bit value to double exposes its rounding: 0.8 held as a float is
  // 0.800000011920929, so a field of type double would fail here.
  EXPECT_EQ(static_cast<double>(loaded->routing.confidence_threshold), 0.800000011920929);
  EXPECT_EQ(loaded->tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));
  // Just the number of commands is pinned, so swapping one command for another does not fail this
  // line.
  EXPECT_EQ(loaded->tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(loaded->image_pipeline.jpeg_quality, 75);
  EXPECT_FALSE(loaded->logging.file.has_value());
  EXPECT_EQ(loaded->routing.local_answers, LocalAnswers::Fixed);
  EXPECT_FALSE(loaded->routing.process_streams);
  EXPECT_EQ(loaded->llm.answer_timeout_secs, 120u);
}

TEST(ConfigDefaults, ShippedDefaultFileLoadsToExactlyTheSectionDefaults) {
  // The file and the built-in defaults must change together. If the file has a routing or
  // tool-execution section, its intent and confirmation lists must be written out, because leaving
  // them out of a present section empties them.
  auto loaded = Config::load_from_file((test::source_dir() / "config/default.yaml").string());
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(render(*loaded), render(section_defaults()));
}

// ---- Documents that load ----

struct LoadCase {
  // Used as the test's name, so letters, digits and underscores are allowed and two cases must not
  // share one.
  const char* name;
  const char* yaml;
  // Applied to the section defaults to give the expected configuration.
  std::function<void(Config&)> expect;
};

// For documents that must load to exactly the section defaults.
void no_change(Config&) {}

// Two sets of defaults meet here. An absent section takes the section defaults; a section that is
// present fills each missing key with that key's own default. They differ for three lists: both
// intent lists of routing and require_confirmation_for of tool-execution, whose key default is
// empty. That is why so many of the expectations clear these lists although the document never
// mentions them.
const LoadCase load_cases[] = {
    {"empty_text", "", no_change},
    {"only_comments", "# nothing here\n   # nor here\n", no_change},
    {"explicit_empty_document", "---\n", no_change},
    {"null_document", "~\n", no_change},
    {"byte_order_mark", "\xEF\xBB\xBFserver:\n  bind: \"0.0.0.0:1\"\n",
     [](Config& c) { c.server.bind = "0.0.0.0:1"; }},
    {"routing_with_only_threshold_empties_both_lists", "routing:\n  confidence-threshold: 0.5\n",
     [](Config& c) {
       // Setting the threshold alone makes the section present, so SHELL and META, and likewise
       // ARCHITECTURE and EXPLORATION, disappear from the lists.
       c.routing.local_only_intents.clear();
       c.routing.remote_only_intents.clear();
       c.routing.confidence_threshold = 0.5f;
     }},
    {"routing_with_nothing_takes_key_defaults", "routing:\n",
     [](Config& c) {
       // "routing:" without a value is a null, and it still counts as a present section.
       c.routing.local_only_intents.clear();
       c.routing.remote_only_intents.clear();
     }},
    {"routing_null_takes_key_defaults", "routing: ~\n",
     [](Config& c) {
       c.routing.local_only_intents.clear();
       c.routing.remote_only_intents.clear();
     }},
    {"tool_execution_with_only_enabled", "tool-execution:\n  enabled: false\n",
     [](Config& c) {
       c.tool_execution.enabled = false;
       // Just the confirmation list is emptied. The allowed commands have the same default either
       // way, so the expectation leaves them alone.
       c.tool_execution.require_confirmation_for.clear();
     }},
    {"server_with_nothing_takes_server_defaults", "server:\n", no_change},
    {"every_section_empty",
     "server:\nllm:\nrouting:\ntext-compression:\nimage-pipeline:\ntool-execution:\ncache:\n"
     "logging:\n",
     [](Config& c) {
       // The other six sections come out the same whether they are absent or empty, so these three
       // lists are the full difference.
       c.routing.local_only_intents.clear();
       c.routing.remote_only_intents.clear();
       c.tool_execution.require_confirmation_for.clear();
     }},
    {"misspelled_command_timeout_secs_is_skipped", "tool-execution:\n  command-timeout-secs: 99\n",
     [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
    {"unknown_top_level_key_skipped_with_its_value",
     "metrics:\n  port: 9000\n  nested: {a: [1, {b: c}], d: ~}\nserver:\n  bind: \"0.0.0.0:9\"\n"
     "other: [1, 2]\nlast: plain\n",
     [](Config& c) { c.server.bind = "0.0.0.0:9"; }},
    {"unknown_section_key_skipped_whatever_its_value",
     "llm:\n  whatever: {a: 1}\n  model: m\n  list: [x]\n  ? [complex, key]\n  : 1\n",
     [](Config& c) { c.llm.model = "m"; }},
    {"key_order_does_not_matter", "llm:\n  timeout-secs: 5\n  endpoint: \"http://h/x\"\n",
     [](Config& c) {
       // The keys stand in the reverse of the order used by the document that sets every key, and
       // the result must not depend on it.
       c.llm.timeout_secs = 5;
       c.llm.endpoint = "http://h/x";
     }},
    {"every_key_set",
     R"(server:
  bind: "0.0.0.0:1"
  upstream-url: "http://up/v1"
  upstream-timeout-secs: 7
  sanitize-tools: true
  forward-other-paths: true
llm:
  endpoint: "http://llm/x"
  model: tiny
  max-context: 1
  temperature: 0.25
  top-p: 1
  top-k: 2
  repeat-penalty: 1.5
  timeout-secs: 3
routing:
  local-only-intents: [shell]
  remote-only-intents: []
  confidence-threshold: 0.0
  uncertain-fallback-to-remote: false
text-compression:
  max-files-in-listing: 4
  max-lines-per-file: 5
  max-diff-hunks: 6
  include-file-sizes: false
  include-timestamps: true
image-pipeline:
  enabled: false
  max-dimension: 4294967295
  jpeg-quality: 100
  strip-metadata: false
  ocr-engine: none
  ocr-fallback-threshold: 1e-3
  vision-caption-max-tokens: 0
  drop-decorative: false
  allowed-extensions: [.tif]
  ignored-directories:
    - x
tool-execution:
  enabled: false
  allowed-commands: []
  command-timeout-sec: 18446744073709551615
  max-output-bytes: 0
  require-confirmation-for: [rm, mv]
cache:
  enabled: false
  ttl-minutes: 1
  similarity-threshold: -2.5
  image-hash-cache: false
  cache-dir: /tmp/c
  only-deterministic: false
  max-size-mb: 7
  embedding-endpoint: http://e/v1/embeddings
logging:
  level: debug
  format: json
  file: quillfen.log
  include-request-id: false
)",
     [](Config& c) {
       // The values are matched by position, so the order of the record's fields matters: a field
       // inserted among the first four would shift them. Fields that the document leaves out, such
       // as the Anthropic URL, keep their defaults.
       c.server = {"0.0.0.0:1", "http://up/v1", 7, true};
       c.server.forward_other_paths = true;
       // The document writes top-p as the integer 1, which a float field accepts. The answer
       // timeout is not set and stays at 120.
       c.llm = {"http://llm/x", "tiny", 1, 0.25f, 1.0f, 2, 1.5f, 3};
       // An explicit empty list is valid, and a threshold of 0.0 lies on the lower edge of the
       // accepted range.
       c.routing = {{"shell"}, {}, 0.0f, false};
       c.text_compression = {4, 5, 6, false, true};
       // 4294967295 is the largest unsigned 32-bit value and 100 the highest JPEG quality that
       // passes validation.
       c.image_pipeline = {false, 4294967295u, 100,   false,    "none",
                           1e-3f, 0,           false, {".tif"}, {"x"}};
       // 18446744073709551615 is the largest unsigned 64-bit value; one more is refused in
       // error_cases. Zero output bytes and an empty command list are both accepted.
       c.tool_execution = {false, {}, 18446744073709551615u, 0, {"rm", "mv"}};
       // A similarity threshold of -2.5 loads because this document sets no embedding-model. The
       // error cases that refuse a value outside 0.0 to 1.0 set one.
       c.cache = {false, 1, -2.5f, false, "/tmp/c", false, 7, "", "http://e/v1/embeddings"};
       c.logging = {"debug", "json", "quillfen.log", false};
     }},
    {"compression_off_and_tool_role",
     "text-compression:\n  enabled: false\n  roles: [tool, user]\n",
     [](Config& c) {
       c.text_compression.enabled = false;
       // The roles keep the order in which they are written.
       c.text_compression.roles = {"tool", "user"};
     }},
    {"compression_roles_empty", "text-compression:\n  roles: []\n",
     [](Config& c) { c.text_compression.roles.clear(); }},
    {"compression_section_without_new_keys", "text-compression:\n  max-lines-per-file: 80\n",
     [](Config& c) { c.text_compression.max_lines_per_file = 80; }},
    {"boolean_spellings",
     "server:\n  sanitize-tools: True\ntext-compression:\n"
     "  include-file-sizes: FALSE\n  include-timestamps: TRUE\n"
     "cache:\n  enabled: False\n",
     [](Config& c) {
       // True, TRUE and the like are accepted, but not "yes" or a quoted "true", which error_cases
       // refuses.
       c.server.sanitize_tools = true;
       c.text_compression.include_file_sizes = false;
       c.text_compression.include_timestamps = true;
       c.cache.enabled = false;
     }},
    {"integer_forms",
     "llm:\n  top-k: 0x1F\n  max-context: 0o17\n  timeout-secs: +8\n"
     "text-compression:\n  max-files-in-listing: 007\n  max-diff-hunks: -0\n",
     [](Config& c) {
       // 0x1F is hexadecimal: 1 * 16 + 15 = 31.
       c.llm.top_k = 31;
       // 0o17 is octal: 1 * 8 + 7 = 15.
       c.llm.max_context = 15;
       c.llm.timeout_secs = 8;
       // Leading zeros are allowed in a decimal number.
       c.text_compression.max_files_in_listing = 7;
       // Negative zero fits an unsigned field although -1 does not, since its value is 0.
       c.text_compression.max_diff_hunks = 0;
     }},
    {"float_forms",
     "llm:\n  temperature: .5\n  top-p: 1\n  repeat-penalty: -.inf\n"
     "cache:\n  similarity-threshold: 1e-50\n"
     "image-pipeline:\n  ocr-fallback-threshold: +2.5e-1\n",
     [](Config& c) {
       c.llm.temperature = 0.5f;
       c.llm.top_p = 1.0f;
       // This field has no range check, so even negative infinity loads.
       c.llm.repeat_penalty = -std::numeric_limits<float>::infinity();
       // 1e-50 is smaller than the smallest 32-bit float and rounds to zero without an error. At
       // the other end 1e39 is refused as too large.
       c.cache.similarity_threshold = 0.0f;
       c.image_pipeline.ocr_fallback_threshold = 0.25f;
     }},
    {"threshold_exactly_one_passes", "routing:\n  confidence-threshold: 1.0\n",
     [](Config& c) {
       // The upper edge of the range belongs to it; 1.01 fails in error_cases. The empty lists
       // follow from the section being present.
       c.routing = {{}, {}, 1.0f, true};
     }},
    {"threshold_negative_zero_passes", "routing:\n  confidence-threshold: -0.0\n",
     [](Config& c) {
       // The rendered text prints -0 and 0 differently, so a lost sign would show up here too.
       c.routing = {{}, {}, -0.0f, true};
     }},
    {"threshold_nan_passes", "routing:\n  confidence-threshold: .nan\n",
     [](Config& c) {
       // Not a number passes this check, while the same value fails for ocr-fallback-threshold. As
       // NaN does not equal itself, the comparison works just because it is made on rendered text.
       c.routing = {{}, {}, std::numeric_limits<float>::quiet_NaN(), true};
     }},
    {"jpeg_quality_one_passes", "image-pipeline:\n  jpeg-quality: 1\n",
     [](Config& c) { c.image_pipeline.jpeg_quality = 1; }},
    {"jpeg_quality_hundred_passes", "image-pipeline:\n  jpeg-quality: 100\n",
     [](Config& c) { c.image_pipeline.jpeg_quality = 100; }},
    {"bind_of_one_space_passes_here", "server:\n  bind: \" \"\n",
     [](Config& c) { c.server.bind = " "; }},
    {"non_string_scalars_read_as_text_for_strings",
     "llm:\n  model: 123\nlogging:\n  format: true\n"
     "tool-execution:\n  allowed-commands: [ls, 1, 2.5, false]\n",
     [](Config& c) {
       // A plain number or boolean becomes a string exactly as written when the field is a string.
       // Null, lists and mappings are not converted and end as errors.
       c.llm.model = "123";
       c.logging.format = "true";
       c.tool_execution.allowed_commands = {"ls", "1", "2.5", "false"};
       c.tool_execution.require_confirmation_for.clear();
     }},
    {"quoted_and_tagged_scalars_are_strings",
     "llm:\n  model: '~'\n  endpoint: !!str 42\nlogging:\n  file: \"null\"\n",
     [](Config& c) {
       // The quotes make this a string; a bare ~ would be a null, which a string field refuses.
       c.llm.model = "~";
       c.llm.endpoint = "42";
       // Quoted, the word is a file name. Without the quotes it would be a null and the log file
       // would be absent.
       c.logging.file = "null";
     }},
    {"logging_file_null_is_absent", "logging:\n  file: ~\n  level: warn\n",
     [](Config& c) { c.logging.level = "warn"; }},
    {"logging_file_empty_is_absent", "logging:\n  file:\n", no_change},
    {"logging_file_set", "logging:\n  file: logs/quillfen\n",
     [](Config& c) { c.logging.file = "logs/quillfen"; }},
    {"block_scalars", "llm:\n  model: >-\n    folded\n    name\n",
     [](Config& c) { c.llm.model = "folded name"; }},
    {"alias_of_a_list",
     "common: &intents\n  - VISION\n  - DEBUG\nrouting:\n  local-only-intents: *intents\n"
     "  remote-only-intents: *intents\n",
     [](Config& c) {
       // The unknown key "common" is skipped as a setting, yet the anchor inside it can be used
       // elsewhere, and more than once.
       c.routing.local_only_intents = {"VISION", "DEBUG"};
       c.routing.remote_only_intents = {"VISION", "DEBUG"};
     }},
    {"alias_of_a_scalar", "x-port: &bind \"10.0.0.1:80\"\nserver:\n  bind: *bind\n",
     [](Config& c) { c.server.bind = "10.0.0.1:80"; }},
    {"alias_of_a_section", "spare: &srv {bind: \"1.1.1.1:1\"}\nserver: *srv\n",
     [](Config& c) { c.server.bind = "1.1.1.1:1"; }},
    {"merge_key_then_explicit_key_wins",
     "base: &base\n  model: base\n  timeout-secs: 5\nllm:\n  <<: *base\n  model: mine\n",
     [](Config& c) {
       // The section's own key beats the merged one. The next case swaps the two lines and expects
       // the same, so the result does not depend on their order.
       c.llm.model = "mine";
       // The section does not set this key itself, so the merged value comes through.
       c.llm.timeout_secs = 5;
     }},
    {"explicit_key_then_merge_key_still_wins",
     "base: &base\n  model: base\n  timeout-secs: 5\nllm:\n  model: mine\n  <<: *base\n",
     [](Config& c) {
       c.llm.model = "mine";
       c.llm.timeout_secs = 5;
     }},
    {"merge_list_earlier_source_wins",
     "a: &a {model: first}\nb: &b {model: second, top-k: 3}\nllm:\n  <<: [*a, *b]\n",
     [](Config& c) {
       // Both sources define the model and the earlier one in the list wins; top-k is defined just
       // in the second and is taken from there.
       c.llm.model = "first";
       c.llm.top_k = 3;
     }},
    {"local_answers_and_streams",
     "routing:\n  local-answers: llm\n  process-streams: true\nllm:\n  answer-timeout-secs: 5\n",
     [](Config& c) {
       // The threshold 0.8 and the fallback flag are not in the document. They are the key
       // defaults, written out because the record is replaced as a whole.
       c.routing = {{}, {}, 0.8f, true, LocalAnswers::Llm, true};
       c.llm.answer_timeout_secs = 5;
     }},
    {"local_answers_fixed_written_out", "routing:\n  local-answers: \"fixed\"\n",
     [](Config& c) { c.routing = {{}, {}, 0.8f, true, LocalAnswers::Fixed, false}; }},
    {"merge_at_top_level",
     "shared: &shared\n  server: {bind: \"2.2.2.2:2\"}\n  llm: {model: m}\n<<: *shared\nllm:\n"
     "  timeout-secs: 9\n",
     [](Config& c) {
       // Merging does not go below the top level: the document's own llm section replaces the
       // shared one completely. The model "m" is therefore lost, and llm.model is expected to keep
       // its default.
       c.server.bind = "2.2.2.2:2";
       c.llm.timeout_secs = 9;
     }},
};

class ConfigLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadTest, LoadsTheExpectedValues) {
  const LoadCase& c = GetParam();
  auto loaded = Config::from_yaml(c.yaml);
  ASSERT_TRUE(loaded) << describe(loaded.error());
  // Each case starts from fresh defaults, so a document that changes a field its case does not
  // mention fails the comparison as well.
  Config expected = section_defaults();
  c.expect(expected);
  EXPECT_EQ(render(*loaded), render(expected));
}

INSTANTIATE_TEST_SUITE_P(Documents, ConfigLoadTest, ::testing::ValuesIn(load_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigLoad, NegativeZeroThresholdKeepsItsSign) {
  auto loaded = Config::from_yaml("routing:\n  confidence-threshold: -0.0\n");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  // Comparing with == would not do, because -0.0 equals 0.0; the sign bit has to be read.
  EXPECT_TRUE(std::signbit(loaded->routing.confidence_threshold));
}

TEST(ConfigLoad, FloatsAreStoredAsTheNearest32BitFloat) {
  auto loaded = Config::from_yaml(
      "llm:\n  temperature: 0.1\n  repeat-penalty: 3.4028235e38\ncache:\n"
      "  similarity-threshold: 1.00000005960464477539062500001\n");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.temperature, 0.1f);
  // 3.4028235e38 lies slightly above the largest float, about 3.40282347e38, but rounds to it and
  // so is not an overflow.
  EXPECT_EQ(loaded->llm.repeat_penalty, std::numeric_limits<float>::max());
  // Just above the midpoint between 1 and the next float: a double detour would round to 1.
  EXPECT_EQ(loaded->cache.similarity_threshold, std::nextafter(1.0f, 2.0f));
}

// ---- Documents that fail ----

struct ErrorCase {
  const char* name;
  const char* yaml;
  // Also chooses how the message is compared, so a case given the wrong kind fails even if its
  // text is right.
  Kind kind;
  const char* message;  // the whole message for Validation, a part of it for Parse
};

// Positions count from 1: in "  jpeg-quality: 300" two spaces, thirteen characters of key and
// colon and one more space put the value at column 17. A quality of 256 does not fit 8 bits and is
// a Parse error, while 0 and 101 fit and fail later as Validation. Validation reports just the
// first failure; the cases fix the order endpoint, confidence threshold, max_dimension,
// jpeg_quality, and bind before max_dimension.
const ErrorCase error_cases[] = {
    // Values that do not fit their type.
    {"jpeg_quality_300", "image-pipeline:\n  jpeg-quality: 300\n", Kind::Parse,
     "invalid value for `image-pipeline.jpeg-quality`: 300 does not fit in an unsigned 8-bit "
     "integer at line 2, column 17"},
    {"jpeg_quality_256", "image-pipeline:\n  jpeg-quality: 256\n", Kind::Parse,
     "256 does not fit in an unsigned 8-bit integer"},
    {"negative_unsigned", "llm:\n  timeout-secs: -1\n", Kind::Parse,
     "invalid value for `llm.timeout-secs`: -1 is negative, expected an unsigned 64-bit integer"},
    {"u64_overflow", "server:\n  upstream-timeout-secs: 18446744073709551616\n", Kind::Parse,
     "18446744073709551616 does not fit in an unsigned 64-bit integer"},
    {"u32_overflow", "llm:\n  top-k: 4294967296\n", Kind::Parse,
     "4294967296 does not fit in an unsigned 32-bit integer"},
    {"float_where_integer", "llm:\n  top-k: 1.5\n", Kind::Parse,
     "invalid type for `llm.top-k`: expected an unsigned 32-bit integer, found float 1.5"},
    {"quoted_number_where_integer", "image-pipeline:\n  max-dimension: \"10\"\n", Kind::Parse,
     "expected an unsigned 32-bit integer, found string \"10\""},
    {"word_where_boolean", "server:\n  sanitize-tools: yes\n", Kind::Parse,
     "invalid type for `server.sanitize-tools`: expected a boolean (true or false), found "
     "string \"yes\""},
    {"quoted_boolean", "cache:\n  enabled: \"true\"\n", Kind::Parse,
     "expected a boolean (true or false), found string \"true\""},
    {"null_where_boolean", "cache:\n  enabled:\n", Kind::Parse,
     "invalid type for `cache.enabled`: expected a boolean (true or false), found null"},
    {"word_where_float", "llm:\n  temperature: warm\n", Kind::Parse,
     "invalid type for `llm.temperature`: expected a number, found string \"warm\""},
    {"float_too_large", "llm:\n  temperature: 1e39\n", Kind::Parse,
     "invalid value for `llm.temperature`: 1e39 does not fit in a 32-bit float"},
    {"single_scalar_where_list", "routing:\n  local-only-intents: SHELL\n", Kind::Parse,
     "invalid type for `routing.local-only-intents`: expected a list of strings, found string "
     "\"SHELL\""},
    {"mapping_where_list", "image-pipeline:\n  ignored-directories: {a: b}\n", Kind::Parse,
     "expected a list of strings, found a mapping"},
    {"mapping_in_list", "tool-execution:\n  allowed-commands: [ls, {a: 1}]\n", Kind::Parse,
     "invalid type for `tool-execution.allowed-commands[1]`: expected a string, found a mapping"},
    {"null_in_list", "tool-execution:\n  allowed-commands: [ls, ~]\n", Kind::Parse,
     "invalid type for `tool-execution.allowed-commands[1]`: expected a string, found null"},
    {"mapping_where_string", "server:\n  bind: {host: a}\n", Kind::Parse,
     "invalid type for `server.bind`: expected a string, found a mapping at line 2, column 3"},
    {"list_where_string", "llm:\n  model: [a]\n", Kind::Parse,
     "invalid type for `llm.model`: expected a string, found a list"},
    {"null_where_string", "server:\n  bind: ~\n", Kind::Parse,
     "invalid type for `server.bind`: expected a string, found null"},
    {"list_where_optional_string", "logging:\n  file: [a]\n", Kind::Parse,
     "invalid type for `logging.file`: expected a string, found a list"},
    {"scalar_section", "server: 5\n", Kind::Parse,
     "invalid type for `server`: expected a mapping, found integer 5 at line 1, column 9"},
    {"list_section", "llm:\n  - model\n", Kind::Parse,
     "invalid type for `llm`: expected a mapping, found a list"},
    {"string_section", "cache: \"\"\n", Kind::Parse,
     "invalid type for `cache`: expected a mapping, found string \"\""},
    {"scalar_document", "just text\n", Kind::Parse,
     "invalid type for the document: expected a mapping, found string \"just text\""},
    {"list_document", "- server\n", Kind::Parse,
     "invalid type for the document: expected a mapping, found a list"},
    {"compression_role_system", "text-compression:\n  roles: [user, system]\n", Kind::Parse,
     "invalid value for `text-compression.roles[1]`: expected one of user, tool, found "
     "\"system\" at line 2, column 17"},
    {"compression_role_assistant", "text-compression:\n  roles:\n    - assistant\n", Kind::Parse,
     "invalid value for `text-compression.roles[0]`: expected one of user, tool, found "
     "\"assistant\""},
    {"compression_role_unknown_case", "text-compression:\n  roles: [User]\n", Kind::Parse,
     "expected one of user, tool, found \"User\""},
    {"compression_roles_scalar", "text-compression:\n  roles: user\n", Kind::Parse,
     "invalid type for `text-compression.roles`: expected a list of user or tool, found string "
     "\"user\""},
    {"compression_enabled_word", "text-compression:\n  enabled: yes\n", Kind::Parse,
     "invalid type for `text-compression.enabled`: expected a boolean"},
    {"local_answers_unknown_word", "routing:\n  local-answers: LLM\n", Kind::Parse,
     "invalid value for `routing.local-answers`: expected one of fixed, llm, found \"LLM\" at "
     "line 2, column 18"},
    {"local_answers_list", "routing:\n  local-answers: [llm]\n", Kind::Parse,
     "invalid type for `routing.local-answers`: expected one of fixed, llm, found a list"},
    {"local_answers_null", "routing:\n  local-answers:\n", Kind::Parse,
     "invalid type for `routing.local-answers`: expected one of fixed, llm, found null"},
    {"process_streams_word", "routing:\n  process-streams: on\n", Kind::Parse,
     "invalid type for `routing.process-streams`: expected a boolean"},
    {"answer_timeout_negative", "llm:\n  answer-timeout-secs: -5\n", Kind::Parse,
     "invalid value for `llm.answer-timeout-secs`: -5 is negative"},
    // Duplicate keys.
    {"duplicate_key_in_llm", "llm:\n  model: a\n  timeout-secs: 1\n  model: b\n", Kind::Parse,
     "duplicate field `model`"},
    {"duplicate_key_quoted_and_plain", "llm:\n  model: a\n  \"model\": b\n", Kind::Parse,
     "duplicate field `model`"},
    {"duplicate_key_in_flow_mapping", "llm: {top-k: 1, top-k: 2}\n", Kind::Parse,
     "duplicate field `top-k`"},
    {"duplicate_section", "server: {}\nllm: {}\nserver: {}\n", Kind::Parse,
     "duplicate field `server`"},
    {"duplicate_key_written_as_alias", "k: &k model\nllm:\n  model: a\n  *k : b\n", Kind::Parse,
     "duplicate field `model`"},
    // Malformed YAML.
    {"unclosed_flow_sequence", "server:\n  bind: [1, 2\n", Kind::Parse, "line"},
    {"two_documents", "llm: {}\n---\nserver: {}\n", Kind::Parse,
     "expected one YAML document, found more than one"},
    {"undefined_alias", "llm:\n  model: *nope\n", Kind::Parse, "alias"},
    {"merge_of_a_scalar", "llm:\n  <<: 5\n", Kind::Parse, "merge"},
    {"not_utf8", "llm:\n  model: \xff\xfe\n", Kind::Parse, "not valid UTF-8"},
    // The five checks, each alone, then their order.
    {"empty_bind", "server:\n  bind: \"\"\n", Kind::Validation, "server.bind must not be empty"},
    {"empty_endpoint", "llm:\n  endpoint: ''\n", Kind::Validation,
     "llm.endpoint must not be empty"},
    {"threshold_above_one", "routing:\n  confidence-threshold: 1.01\n", Kind::Validation,
     "routing.confidence_threshold must be between 0.0 and 1.0"},
    {"threshold_below_zero", "routing:\n  confidence-threshold: -0.1\n", Kind::Validation,
     "routing.confidence_threshold must be between 0.0 and 1.0"},
    {"threshold_infinite", "routing:\n  confidence-threshold: .inf\n", Kind::Validation,
     "routing.confidence_threshold must be between 0.0 and 1.0"},
    {"threshold_minus_infinite", "routing:\n  confidence-threshold: -.Inf\n", Kind::Validation,
     "routing.confidence_threshold must be between 0.0 and 1.0"},
    {"max_dimension_zero", "image-pipeline:\n  max-dimension: 0\n", Kind::Validation,
     "image_pipeline.max_dimension must be greater than 0"},
    {"jpeg_quality_zero", "image-pipeline:\n  jpeg-quality: 0\n", Kind::Validation,
     "image_pipeline.jpeg_quality must be between 1 and 100"},
    {"jpeg_quality_101", "image-pipeline:\n  jpeg-quality: 101\n", Kind::Validation,
     "image_pipeline.jpeg_quality must be between 1 and 100"},
    {"chat_max_body_zero", "server:\n  chat-max-body-mb: 0\n", Kind::Validation,
     "server.chat-max-body-mb must be between 1 and 32"},
    {"chat_max_body_33", "server:\n  chat-max-body-mb: 33\n", Kind::Validation,
     "server.chat-max-body-mb must be between 1 and 32"},
    {"ocr_engine_unknown", "image-pipeline:\n  ocr-engine: easyocr\n", Kind::Validation,
     "image_pipeline.ocr_engine must be \"tesseract\" or \"none\""},
    {"ocr_threshold_above_one", "image-pipeline:\n  ocr-fallback-threshold: 1.5\n",
     Kind::Validation, "image_pipeline.ocr_fallback_threshold must be between 0.0 and 1.0"},
    {"ocr_threshold_nan", "image-pipeline:\n  ocr-fallback-threshold: .nan\n", Kind::Validation,
     "image_pipeline.ocr_fallback_threshold must be between 0.0 and 1.0"},
    {"empty_bind_and_zero_dimension_report_only_bind",
     "image-pipeline:\n  max-dimension: 0\nserver:\n  bind: \"\"\n", Kind::Validation,
     "server.bind must not be empty"},
    {"empty_endpoint_before_threshold",
     "routing:\n  confidence-threshold: 2\nllm:\n  endpoint: \"\"\n", Kind::Validation,
     "llm.endpoint must not be empty"},
    {"threshold_before_jpeg_quality",
     "image-pipeline:\n  jpeg-quality: 0\n  max-dimension: 0\nrouting:\n"
     "  confidence-threshold: 7\n",
     Kind::Validation, "routing.confidence_threshold must be between 0.0 and 1.0"},
    {"max_dimension_before_jpeg_quality",
     "image-pipeline:\n  jpeg-quality: 0\n  max-dimension: 0\n", Kind::Validation,
     "image_pipeline.max_dimension must be greater than 0"},
    {"cache_size_zero", "cache:\n  max-size-mb: 0\n", Kind::Validation,
     "cache.max-size-mb must be between 1 and 1048576"},
    {"cache_size_above_a_terabyte", "cache:\n  max-size-mb: 1048577\n", Kind::Validation,
     "cache.max-size-mb must be between 1 and 1048576"},
    {"similarity_threshold_above_one_with_embeddings",
     "cache:\n  embedding-model: e\n  similarity-threshold: 1.5\n", Kind::Validation,
     "cache.similarity-threshold must be between 0.0 and 1.0"},
    {"similarity_threshold_nan_with_embeddings",
     "cache:\n  embedding-model: e\n  similarity-threshold: .nan\n", Kind::Validation,
     "cache.similarity-threshold must be between 0.0 and 1.0"},
    // Found by the config_yaml fuzz target: these crashed the YAML library while it cleaned up.
    {"tab_in_explicit_key_crashed_the_parser", "? a: \t:", Kind::Parse,
     "tab character after an explicit key (\"? \") at line 1, column 6"},
    {"tab_after_explicit_key_on_a_later_line", "k: v\n? a:\n  b: \t:", Kind::Parse,
     "at line 3, column 6"},
    {"explicit_key_after_a_lone_carriage_return_crashed_the_parser", "\r? <:\t", Kind::Parse,
     "at line 2, column 5"},
    {"explicit_key_as_a_value_crashed_the_parser", "server: !!map\n  n: ? <: \t\n", Kind::Parse,
     "at line 2, column 11"},
    // libfyaml misreads a single-quoted key with escaped quotes in a row, and leaks on five.
    {"escaped_quotes_in_a_row_misread_and_leaked", "llm:\n  'a''''''''''b': 1\n", Kind::Parse,
     "four single quotes in a row at line 2, column 5: not accepted"},
};

// Hostile documents: each is refused with a clear message, at once and in bounded memory,
// instead of being expanded or recursed into.
std::string nested_aliases(bool mappings) {
  // The base holds four leaves, and each of the twelve levels refers nine times to the one below.
  // Fully expanded this would be 4 * 9^12 leaves, over a trillion, from a text of a few short
  // lines.
  std::string text = mappings ? "a0: &a0 {k0: x, k1: x, k2: x, k3: x}\n" : "a0: &a0 [x, x, x, x]\n";
  for (int level = 1; level <= 12; ++level) {
    text += fmt::format("a{}: &a{} {}", level, level, mappings ? "{" : "[");
    for (int i = 0; i < 9; ++i) {
      if (i > 0) text += ", ";
      // In a mapping each alias needs its own key, k0 to k8, or the document would also contain
      // repeated keys. The alias points one level down, so the anchor it names is already defined.
      text += mappings ? fmt::format("k{}: *a{}", i, level - 1) : fmt::format("*a{}", level - 1);
    }
    text += mappings ? "}\n" : "]\n";
  }
  // The merge uses the outermost level, so a12 here must match the upper bound of the loop above.
  return text + "llm:\n  <<: *a12\n";
}

std::string many_keys(int count, bool repeat_first) {
  std::string text = "llm:\n  model: m\n";
  for (int i = 0; i < count; ++i) text += fmt::format("  extra-{}: {}\n", i, i);
  // The repeated key is one the configuration does not know. Unknown keys are skipped, but
  // repeating one is still an error.
  if (repeat_first) text += "  extra-0: again\n";
  return text;
}

struct HostileCase {
  const char* name;
  // A std::string, because these documents are assembled at run time.
  std::string yaml;
  const char* message;
};

// The first two cases are refused for their expanded size, not their length. An alias that lies
// inside its own anchor would expand without end and has its own message, both for a plain list
// and for a merge. The two nesting cases are matched just by the word "depth".
const HostileCase hostile_cases[] = {
    {"nested_list_aliases", nested_aliases(false),
     "the document expands to more than 100000 nodes once its aliases are resolved"},
    {"nested_mapping_aliases", nested_aliases(true),
     "the document expands to more than 100000 nodes once its aliases are resolved"},
    {"alias_inside_its_own_anchor", "a: &a [x, *a]\nllm: {model: m}\n",
     "an alias refers to a node that contains it"},
    {"merge_of_its_own_mapping", "llm: &l\n  <<: *l\n",
     "an alias refers to a node that contains it"},
    {"deep_flow_nesting", std::string(100000, '[') + std::string(100000, ']') + "\n", "depth"},
    {"deep_block_nesting",
     [] {
       std::string text;
       // Each key is indented one space more than the one before and so becomes its child, giving
       // 2000 levels. The indentation makes the text about two million characters long.
       for (int i = 0; i < 2000; ++i) text += std::string(i, ' ') + "k:\n";
       return text;
     }(),
     "depth"},
    {"repeat_among_20000_keys", many_keys(20000, true), "duplicate field `extra-0` at line 20003"},
};

TEST(ConfigBounds, HostileDocumentsAreRefusedWithAClearMessage) {
  for (const auto& c : hostile_cases) {
    // Names the case in any failure below, since all of them run within one test.
    SCOPED_TRACE(c.name);
    auto loaded = Config::from_yaml(c.yaml);
    // A case that loads ends the whole test here, because the next lines read the error.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Kind::Parse);
    EXPECT_NE(loaded.error().message.find(c.message), std::string::npos) << loaded.error().message;
  }
}

TEST(ConfigBounds, LargeMappingWithoutRepeatsLoads) {
  // The counterpart to the refused document with 20000 keys: the size is the same and just the
  // repeat is missing, so the number of keys alone is no reason to refuse.
  auto loaded = Config::from_yaml(many_keys(20000, false));
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "m");
}

TEST(ConfigBounds, SharedAliasesWithinTheBoundLoad) {
  // Eight levels of three-fold aliases: about 44,000 nodes once expanded, under the bound.
  std::string text = "a0: &a0 [VISION, DEBUG, META]\n";
  // The base list is 4 nodes with its three items, and each level is one list plus three copies of
  // the level below: 13, 40, 121 and so on up to 29524. Added up, the nine anchors come to 44280.
  for (int level = 1; level <= 8; ++level) {
    text += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}]\n", level, level - 1);
  }
  // The setting itself uses just the small base list. The larger ones sit under unknown keys, and
  // this checks that their expansion stays acceptable.
  text += "routing:\n  local-only-intents: *a0\n";
  auto loaded = Config::from_yaml(text);
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->routing.local_only_intents,
            (std::vector<std::string>{"VISION", "DEBUG", "META"}));
}

class ConfigErrorCaseTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigErrorCaseTest, FailsWithTheExpectedError) {
  const ErrorCase& c = GetParam();
  auto loaded = Config::from_yaml(c.yaml);
  // The streamed text is evaluated just when the assertion fails, which is when a configuration
  // exists to be rendered.
  ASSERT_FALSE(loaded) << "loaded:\n" << render(*loaded);
  EXPECT_EQ(loaded.error().kind, c.kind) << describe(loaded.error());
  // Validation messages are compared in full. Parse messages often go on with a position or
  // wording that a case leaves out, so a matching part is enough.
  if (c.kind == Kind::Validation) {
    EXPECT_EQ(loaded.error().message, c.message);
  } else {
    EXPECT_NE(loaded.error().message.find(c.message), std::string::npos)
        << "message: " << loaded.error().message;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, ConfigErrorCaseTest, ::testing::ValuesIn(error_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ConfigError texts ----

struct RenderCase {
  ConfigError error;
  const char* display;
  const char* debug;
};

TEST(ConfigErrorText, DisplayAndDebugRenderings) {
  // Display puts a phrase in front that depends on the kind, except for NotFound, whose message
  // already stands alone. Debug wraps the message in the name of the kind and escapes its quotes,
  // so "quillfen.yaml" becomes \"quillfen.yaml\".
  const RenderCase cases[] = {
      {ConfigError::validation("server.bind must not be empty"),
       "Invalid configuration: server.bind must not be empty",
       R"x(Validation("server.bind must not be empty"))x"},
      {ConfigError::file_read("Is a directory (os error 21)"),
       "Failed to read configuration file: Is a directory (os error 21)",
       R"x(FileRead("Is a directory (os error 21)"))x"},
      {ConfigError::parse("duplicate field `model` at line 3, column 3"),
       "Failed to parse configuration: duplicate field `model` at line 3, column 3",
       R"x(Parse("duplicate field `model` at line 3, column 3"))x"},
      {ConfigError::not_found(
           R"x(Configuration file not found: "quillfen.yaml". Create one from config/default.yaml)x"),
       R"x(Configuration file not found: "quillfen.yaml". Create one from config/default.yaml)x",
       R"x(NotFound("Configuration file not found: \"quillfen.yaml\". Create one from config/default.yaml"))x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// ---- Reading one file ----

TEST(ConfigFile, ReadsAndParsesAFile) {
  test::TempDir dir;
  auto path = dir.write("q.yaml", "llm:\n  model: from-file\n");
  auto loaded = Config::load_from_file(path.string());
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "from-file");
}

TEST(ConfigFile, EmptyFileGivesTheDefaults) {
  test::TempDir dir;
  // An empty file behaves like the empty text in load_cases: there is no document, hence no
  // section, and the section defaults apply.
  auto loaded = Config::load_from_file(dir.write("empty.yaml", "").string());
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(render(*loaded), render(section_defaults()));
}

TEST(ConfigFile, ReadFailuresCarryTheOperatingSystemError) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a longer sequence, and a
  // newline cannot continue that.
  auto not_utf8 = dir.write("latin1.yaml", "llm:\n  model: caf\xe9\n");
  // Invalid UTF-8 found while reading a file is a FileRead error; the same problem in text handed
  // to from_yaml is a Parse error. A missing file is also FileRead here, since load_from_file does
  // not search. NotFound comes from Config::load.
  const struct {
    fs::path path;
    const char* message;
  } cases[] = {
      {dir.path() / "a-directory", "Is a directory (os error 21)"},
      {dir.path() / "missing.yaml", "No such file or directory (os error 2)"},
      {not_utf8, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto loaded = Config::load_from_file(c.path.string());
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().kind, Kind::FileRead);
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(loaded.error().display(),
              std::string("Failed to read configuration file: ") + c.message);
  }
}

TEST(ConfigFile, UnreadableFileIsAFileReadError) {
  // Permission bits do not stop root from reading, so the load would succeed and the test would
  // fail for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::TempDir dir;
  auto path = dir.write("secret.yaml", "llm: {}\n");
  fs::permissions(path, fs::perms::none);
  auto loaded = Config::load_from_file(path.string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::FileRead);
  EXPECT_EQ(loaded.error().message, "Permission denied (os error 13)");
}

// ---- The file search ----

// Runs each test in a fresh working directory with HOME pointing at a fresh directory and
// XDG_CONFIG_HOME unset, and captures the configuration log lines. Everything is restored
// afterwards, as the rest of the test binary shares the process.
class ConfigSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values are read before anything is changed; TearDown has nothing else to restore
    // from.
    saved_cwd_ = fs::current_path();
    saved_home_ = env("HOME");
    saved_xdg_ = env("XDG_CONFIG_HOME");
    // The search looks for config/default.yaml relative to the working directory, so without this
    // step it could find a real file from the place where the tests were started.
    fs::current_path(work_.path());
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The sink keeps a reference to log_, not a copy, so it must be removed before the fixture is
    // destroyed.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Level, logger name and message, without a time, so that a test can compare whole log lines.
    sink->set_pattern("%l %n: %v");
    logging::install_sinks({sink}, logging::LevelFilter{});
  }

  void TearDown() override {
    // Comes first so that no later log line can reach log_, which is destroyed with the fixture
    // soon after.
    logging::install_sinks({}, logging::LevelFilter{});
    // The process has to leave the temporary directory before work_ is destroyed.
    fs::current_path(saved_cwd_);
    restore("HOME", saved_home_);
    restore("XDG_CONFIG_HOME", saved_xdg_);
  }

  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // Copies the value, because a later setenv may invalidate the pointer. An unset variable gives
    // nullopt, which differs from one set to an empty string.
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    // A variable that was not set before is removed again instead of being left empty.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // A file whose llm.model tells which candidate was loaded.
  static std::string tagged(std::string_view tag) {
    return fmt::format("llm:\n  model: {}\n", tag);
  }

  // Returns what has been logged since the test began; reading does not clear it.
  std::string log() const { return log_.str(); }

  // The temporary directories are created with the fixture object, before SetUp needs their paths.
  test::TempDir work_;
  test::TempDir home_;
  std::ostringstream log_;

 private:
  fs::path saved_cwd_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(ConfigSearchTest, GivenPathIsLoadedWithoutALogLine) {
  // The two fallback files exist as well, so loading "given" shows that the path passed in comes
  // before both.
  work_.write("config/default.yaml", tagged("default"));
  home_.write(".config/quillfen/config.yaml", tagged("user"));
  auto path = work_.write("mine.yaml", tagged("given"));
  auto loaded = Config::load(path.string());
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "given");
  // Naming a file that exists is the normal case; a log line appears just when a fallback is used.
  EXPECT_EQ(log(), "");
}

TEST_F(ConfigSearchTest, MissingGivenPathFallsBackToDefaultFileInWorkingDirectory) {
  work_.write("config/default.yaml", tagged("default"));
  home_.write(".config/quillfen/config.yaml", tagged("user"));
  // No quillfen.yaml was written, so the search moves on. The default file is taken before the
  // user file, which exists too.
  auto loaded = Config::load("quillfen.yaml");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "default");
  // The path is logged as it was searched for, relative to the working directory.
  EXPECT_EQ(log(),
            "info quillfen::config: Using default configuration from: \"config/default.yaml\"\n");
}

TEST_F(ConfigSearchTest, ThenTheUserFileUnderHome) {
  // There is no config/default.yaml in this test, so the third candidate is reached. The log line
  // then shows its full path.
  auto user = home_.write(".config/quillfen/config.yaml", tagged("user"));
  auto loaded = Config::load("quillfen.yaml");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "user");
  EXPECT_EQ(log(), fmt::format("info quillfen::config: Using user configuration from: \"{}\"\n",
                               user.string()));
}

TEST_F(ConfigSearchTest, AbsoluteXdgConfigHomeReplacesHomeConfig) {
  // Removed when the test body ends, while the variable still points to it; TearDown resets the
  // variable straight after.
  test::TempDir xdg;
  home_.write(".config/quillfen/config.yaml", tagged("home"));
  // Under XDG_CONFIG_HOME the path has no .config part, since the variable takes the place of
  // HOME/.config. The file under HOME exists as well and must lose.
  auto user = xdg.write("quillfen/config.yaml", tagged("xdg"));
  ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  auto loaded = Config::load("quillfen.yaml");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "xdg");
  EXPECT_NE(log().find("\"" + user.string() + "\""), std::string::npos) << log();
}

TEST_F(ConfigSearchTest, RelativeXdgConfigHomeIsIgnored) {
  // The file is really there relative to the working directory, so it would be loaded if a
  // relative value were honoured.
  work_.write("rel/quillfen/config.yaml", tagged("relative"));
  home_.write(".config/quillfen/config.yaml", tagged("home"));
  ::setenv("XDG_CONFIG_HOME", "rel", 1);
  auto loaded = Config::load("quillfen.yaml");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "home");
}

TEST_F(ConfigSearchTest, NothingPresentIsNotFoundNamingTheGivenPath) {
  // The second path checks two rounds of escaping. The message quotes the path, so its quote
  // becomes \" and its backslash \\. Debug then escapes the whole message again, which turns these
  // into \\\" and four backslashes. The error names the path that was asked for, not the fallbacks
  // tried after it.
  const struct {
    const char* path;
    const char* message;
    const char* debug;
  } cases[] = {
      {"quillfen.yaml",
       R"x(Configuration file not found: "quillfen.yaml". Create one from config/default.yaml)x",
       R"x(NotFound("Configuration file not found: \"quillfen.yaml\". Create one from config/default.yaml"))x"},
      {"we\"ird\\name.yaml",
       R"x(Configuration file not found: "we\"ird\\name.yaml". Create one from config/default.yaml)x",
       R"x(NotFound("Configuration file not found: \"we\\\"ird\\\\name.yaml\". Create one from config/default.yaml"))x"},
  };
  for (const auto& c : cases) {
    auto loaded = Config::load(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, Kind::NotFound);
    EXPECT_EQ(loaded.error().message, c.message);
    // For this kind the display text is the message itself, without a phrase in front.
    EXPECT_EQ(loaded.error().display(), c.message);
    EXPECT_EQ(loaded.error().debug(), c.debug);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(ConfigSearchTest, GivenPathThatIsADirectoryFailsWithoutTryingTheOthers) {
  work_.write("config/default.yaml", tagged("default"));
  // Only an absent path starts the fallback search. This one exists but cannot be read as a file,
  // so its error is final although a usable default file is present.
  fs::create_directory(work_.path() / "conf.d");
  auto loaded = Config::load("conf.d");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::FileRead);
  EXPECT_EQ(loaded.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(log(), "");
}

TEST_F(ConfigSearchTest, FailingFirstCandidateIsReportedAndLaterOnesAreNotTried) {
  // The document parses, but a quality of 0 fails validation. An error of that later stage ends
  // the search too, instead of passing on to the valid user file.
  work_.write("config/default.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  home_.write(".config/quillfen/config.yaml", tagged("user"));
  auto loaded = Config::load("quillfen.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, Kind::Validation);
  EXPECT_EQ(loaded.error().message, "image_pipeline.jpeg_quality must be between 1 and 100");
}

TEST_F(ConfigSearchTest, DanglingSymlinkAtGivenPathCountsAsAbsent) {
  work_.write("config/default.yaml", tagged("default"));
  // The link exists but its target does not. The search must judge by the target, otherwise this
  // would end in a read error instead of the fallback.
  fs::create_symlink(work_.path() / "nowhere.yaml", work_.path() / "link.yaml");
  auto loaded = Config::load("link.yaml");
  ASSERT_TRUE(loaded) << describe(loaded.error());
  EXPECT_EQ(loaded->llm.model, "default");
}

// The redaction section: defaults, a full section, and the shapes that do not fit.
TEST(RedactionConfig, DefaultsFullSectionAndBadShapes) {
  // The document has another section but no redaction, so these are the values used when the
  // section is absent.
  auto defaults = Config::from_yaml("server:\n  bind: \"127.0.0.1:1\"\n");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->redaction.enabled);
  EXPECT_TRUE(defaults->redaction.extra_patterns.empty());
  EXPECT_TRUE(defaults->redaction.allow.empty());
  EXPECT_EQ(defaults->redaction.local_llm, LocalLlmRedaction::Auto);
  EXPECT_FALSE(defaults->redaction.restore);

  // One pattern is written as a flow mapping and the other as a block mapping; both forms must
  // give the same kind of entry.
  auto full = Config::from_yaml(
      "redaction:\n  enabled: false\n  extra-patterns:\n    - {name: a, regex: 'x[0-9]+'}\n"
      "    - name: b\n      regex: y\n  allow: [k1, k2]\n  local-llm: always\n  restore: true\n");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_FALSE(full->redaction.enabled);
  // An assertion that stops the test, because the next lines index into the list.
  ASSERT_EQ(full->redaction.extra_patterns.size(), 2u);
  EXPECT_EQ(full->redaction.extra_patterns[0].name, "a");
  EXPECT_EQ(full->redaction.extra_patterns[0].regex, "x[0-9]+");
  EXPECT_EQ(full->redaction.extra_patterns[1].name, "b");
  EXPECT_EQ(full->redaction.allow, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(full->redaction.local_llm, LocalLlmRedaction::Always);
  EXPECT_TRUE(full->redaction.restore);

  // In order: a scalar instead of a list, an entry that is no mapping, a pattern without its
  // regex, one without its name, a word that is no boolean, and an unknown choice for local-llm.
  // Both parts of a pattern are therefore required.
  const char* bad[] = {
      "redaction:\n  extra-patterns: x\n",
      "redaction:\n  extra-patterns:\n    - just-a-string\n",
      "redaction:\n  extra-patterns:\n    - {name: a}\n",
      "redaction:\n  extra-patterns:\n    - {regex: b}\n",
      "redaction:\n  enabled: maybe\n",
      "redaction:\n  local-llm: never\n",
  };
  for (const char* yaml : bad) {
    auto r = Config::from_yaml(yaml);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().kind, Kind::Parse) << yaml;
    // The text shown to the user must contain the path of the setting, so that it is clear which
    // part of the document to correct.
    EXPECT_NE(r.error().display().find("redaction."), std::string::npos) << r.error().display();
  }
}

}  // namespace
}  // namespace quillfen::config
