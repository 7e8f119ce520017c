// Config::load, Config::load_from_file and Config::from_yaml: the file search, reading the
// file as UTF-8, mapping the YAML document onto the records and the range checks.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <libfyaml.h>

#include "config/config.hpp"
#include "config/yaml_mapping.hpp"
#include "logging/logging.hpp"

namespace quillfen::config {
namespace {

using yaml::field;
using yaml::ReadResult;

constexpr const char* default_config_path = "config/default.yaml";
constexpr const char* user_config_dir_name = "quillfen";
constexpr const char* user_config_file_name = "config.yaml";

// ---- Sections ----

// The defaults of a section that is present in the file. They equal the section defaults
// except for three lists: a file that writes the section but leaves them out gets empty ones.
template <typename Section>
Section key_defaults() {
  // Sections without a specialisation below start from the member initialisers in config.hpp.
  return Section{};
}

// A file whose routing section sets only process-streams ends up with both intent lists empty,
// while a file without the section keeps SHELL, META and the others. The specialisation must stand
// before the first use of key_defaults for this type.
template <>
RoutingConfig key_defaults<RoutingConfig>() {
  RoutingConfig s;
  s.local_only_intents.clear();
  s.remote_only_intents.clear();
  return s;
}

// The same rule for tools: a section that sets only `enabled` requires confirmation for nothing,
// while leaving the section out keeps "rm".
template <>
ToolExecutionConfig key_defaults<ToolExecutionConfig>() {
  ToolExecutionConfig s;
  s.require_confirmation_for.clear();
  return s;
}

// One read_section overload exists per section type, and section() picks it by the type of its
// target. `s` already holds the key defaults when the call starts. Each table entry ties a key as
// spelled in the file, with hyphens, to a member, so a new setting needs both a member in
// config.hpp and an entry here.
ReadResult read_section(fy_node* node, const yaml::Slot& slot, ServerConfig& s) {
  const yaml::Field fields[] = {
      field("bind", s.bind),
      field("upstream-url", s.upstream_url),
      field("anthropic-upstream-url", s.anthropic_upstream_url),
      field("upstream-timeout-secs", s.upstream_timeout_secs),
      field("sanitize-tools", s.sanitize_tools),
      field("forward-other-paths", s.forward_other_paths),
      field("outbound-proxy", s.outbound_proxy),
      field("shutdown-grace-secs", s.shutdown_grace_secs),
      field("cors-allowed-origins", s.cors_allowed_origins),
      field("chat-max-body-mb", s.chat_max_body_mb),
  };
  return yaml::read_mapping(node, slot, fields);
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, LlmConfig& s) {
  const yaml::Field fields[] = {
      field("endpoint", s.endpoint),
      field("model", s.model),
      field("max-context", s.max_context),
      field("temperature", s.temperature),
      field("top-p", s.top_p),
      field("top-k", s.top_k),
      field("repeat-penalty", s.repeat_penalty),
      field("timeout-secs", s.timeout_secs),
      field("answer-timeout-secs", s.answer_timeout_secs),
  };
  return yaml::read_mapping(node, slot, fields);
}

// routing.local-answers: "fixed" or "llm", nothing else.
yaml::Field local_answers_field(LocalAnswers& target) {
  return {"local-answers", [&target](fy_node* value, const yaml::Slot& slot) -> ReadResult {
            // read_choice reports a position in this array, so the order must agree with the test
            // below: "llm" is position 1 and selects LocalAnswers::Llm.
            static constexpr std::string_view names[] = {"fixed", "llm"};
            std::size_t index = 0;
            ReadResult r = yaml::read_choice(value, slot, names, index);
            // The target changes only on success; on failure the error goes back to the caller.
            if (r) target = index == 0 ? LocalAnswers::Fixed : LocalAnswers::Llm;
            return r;
          }};
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, RoutingConfig& s) {
  const yaml::Field fields[] = {
      field("local-only-intents", s.local_only_intents),
      field("remote-only-intents", s.remote_only_intents),
      field("confidence-threshold", s.confidence_threshold),
      field("uncertain-fallback-to-remote", s.uncertain_fallback_to_remote),
      local_answers_field(s.local_answers),
      field("process-streams", s.process_streams),
  };
  return yaml::read_mapping(node, slot, fields);
}

// text-compression.roles: a list of "user" and "tool". System and assistant messages carry
// the instructions and the model's own words, which are never shortened.
yaml::Field compressed_roles_field(std::vector<std::string>& target) {
  return {"roles", [&target](fy_node* value, const yaml::Slot& slot) -> ReadResult {
            static constexpr std::string_view names[] = {"user", "tool"};
            std::vector<std::size_t> indexes;
            ReadResult r = yaml::read_choice_list(value, slot, names, indexes);
            if (!r) return r;
            // The target still holds the default {"user"}. Without clearing it, a file that lists
            // only "tool" would end up with both roles. It happens after the check above, so a
            // refused list leaves the target as it was.
            target.clear();
            for (std::size_t i : indexes) target.emplace_back(names[i]);
            return r;
          }};
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, TextCompressionConfig& s) {
  const yaml::Field fields[] = {
      field("max-files-in-listing", s.max_files_in_listing),
      field("max-lines-per-file", s.max_lines_per_file),
      field("max-diff-hunks", s.max_diff_hunks),
      field("include-file-sizes", s.include_file_sizes),
      field("include-timestamps", s.include_timestamps),
      field("enabled", s.enabled),
      compressed_roles_field(s.roles),
  };
  return yaml::read_mapping(node, slot, fields);
}

// The table only maps keys to members; the limits on max-dimension, jpeg-quality, ocr-engine and
// ocr-fallback-threshold are applied later, by validation_failure.
ReadResult read_section(fy_node* node, const yaml::Slot& slot, ImagePipelineConfig& s) {
  const yaml::Field fields[] = {
      field("enabled", s.enabled),
      field("max-dimension", s.max_dimension),
      field("jpeg-quality", s.jpeg_quality),
      field("strip-metadata", s.strip_metadata),
      field("ocr-engine", s.ocr_engine),
      field("ocr-fallback-threshold", s.ocr_fallback_threshold),
      field("vision-caption-max-tokens", s.vision_caption_max_tokens),
      field("drop-decorative", s.drop_decorative),
      field("allowed-extensions", s.allowed_extensions),
      field("ignored-directories", s.ignored_directories),
  };
  return yaml::read_mapping(node, slot, fields);
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, ToolExecutionConfig& s) {
  const yaml::Field fields[] = {
      field("enabled", s.enabled),
      field("allowed-commands", s.allowed_commands),
      field("command-timeout-sec", s.command_timeout_sec),
      field("max-output-bytes", s.max_output_bytes),
      field("require-confirmation-for", s.require_confirmation_for),
  };
  return yaml::read_mapping(node, slot, fields);
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, CacheConfig& s) {
  const yaml::Field fields[] = {
      field("enabled", s.enabled),
      field("ttl-minutes", s.ttl_minutes),
      field("similarity-threshold", s.similarity_threshold),
      field("image-hash-cache", s.image_hash_cache),
      field("cache-dir", s.cache_dir),
      field("only-deterministic", s.only_deterministic),
      field("max-size-mb", s.max_size_mb),
      field("embedding-model", s.embedding_model),
      field("embedding-endpoint", s.embedding_endpoint),
  };
  return yaml::read_mapping(node, slot, fields);
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, HistoryConfig& s) {
  const yaml::Field fields[] = {
      field("enabled", s.enabled),
      field("path", s.path),
      field("retention-days", s.retention_days),
      field("queue-size", s.queue_size),
  };
  return yaml::read_mapping(node, slot, fields);
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, LoggingConfig& s) {
  const yaml::Field fields[] = {
      field("level", s.level),
      field("format", s.format),
      field("file", s.file),
      field("include-request-id", s.include_request_id),
  };
  return yaml::read_mapping(node, slot, fields);
}

// One `{name, regex}` entry of redaction.extra-patterns; both keys are required.
ReadResult read_extra_pattern(fy_node* node, const yaml::Slot& slot, ExtraPattern& out) {
  // Optional, so that a key that was left out can be told from one that was written. Both cases,
  // and an empty value, end in the same "missing field" message.
  std::optional<std::string> name;
  std::optional<std::string> regex;
  const yaml::Field fields[] = {field("name", name), field("regex", regex)};
  // Tested before read_mapping so that an entry of another type, such as a bare string, gets a
  // message naming the two keys it needs.
  if (node == nullptr || !fy_node_is_mapping(node)) {
    return fail(fmt::format("invalid type for `{}`: expected a mapping with name and regex",
                            slot.path));
  }
  ReadResult r = yaml::read_mapping(node, slot, fields);
  if (!r) return r;
  if (!name || name->empty()) return fail(fmt::format("missing field `name` in `{}`", slot.path));
  if (!regex || regex->empty()) return fail(fmt::format("missing field `regex` in `{}`", slot.path));
  out = ExtraPattern{std::move(*name), std::move(*regex)};
  return Ok{};
}

ReadResult read_extra_patterns(fy_node* node, const yaml::Slot& slot,
                               std::vector<ExtraPattern>& out) {
  if (node == nullptr || !fy_node_is_sequence(node)) {
    return fail(fmt::format("invalid type for `{}`: expected a list of {{name, regex}}", slot.path));
  }
  // Collected aside and moved into `out` at the end, so an invalid entry leaves `out` untouched.
  std::vector<ExtraPattern> items;
  // libfyaml keeps its position in this pointer, which has to start as null for the iteration to
  // begin at the first item.
  void* it = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(node, &it)) {
    ExtraPattern pattern;
    // items.size() is the index of the entry being read, as it is pushed only afterwards: an error
    // in the third entry is reported at the list's path followed by [2].
    ReadResult r = read_extra_pattern(
        item, yaml::Slot{fmt::format("{}[{}]", slot.path, items.size()), slot.key}, pattern);
    if (!r) return r;
    items.push_back(std::move(pattern));
  }
  out = std::move(items);
  return Ok{};
}

// redaction.local-llm: "auto" or "always", nothing else.
yaml::Field local_llm_redaction_field(LocalLlmRedaction& target) {
  return {"local-llm", [&target](fy_node* value, const yaml::Slot& slot) -> ReadResult {
            // As with local-answers, the position in this array decides the value, so "auto" must
            // stay first.
            static constexpr std::string_view names[] = {"auto", "always"};
            std::size_t index = 0;
            ReadResult r = yaml::read_choice(value, slot, names, index);
            if (r) target = index == 0 ? LocalLlmRedaction::Auto : LocalLlmRedaction::Always;
            return r;
          }};
}

ReadResult read_section(fy_node* node, const yaml::Slot& slot, RedactionConfig& s) {
  const yaml::Field fields[] = {
      field("enabled", s.enabled),
      {"extra-patterns",
       [&s](fy_node* value, const yaml::Slot& at) {
         // This list holds mappings instead of plain values, so it goes through its own reader.
         return read_extra_patterns(value, at, s.extra_patterns);
       }},
      field("allow", s.allow),
      local_llm_redaction_field(s.local_llm),
      field("restore", s.restore),
  };
  return yaml::read_mapping(node, slot, fields);
}

// A present section starts from its key defaults; an absent one keeps what target holds.
template <typename Section>
yaml::Field section(std::string_view key, Section& target) {
  return {key, [&target](fy_node* value, const yaml::Slot& slot) -> ReadResult {
            // The section is read into a local object and moved over the target only when all of
            // it was accepted, so the target never holds a half-read section.
            Section read = key_defaults<Section>();
            ReadResult r = read_section(value, slot, read);
            if (r) target = std::move(read);
            return r;
          }};
}

// ---- Validation ----

std::optional<std::string> validation_failure(const Config& c) {
  // Returns the message of the first check that fails, so a file with several mistakes reports
  // them one at a time, in this order. The checks see the finished configuration, defaults
  // included, which means that a changed default has to pass them too.
  if (c.server.bind.empty()) return "server.bind must not be empty";
  if (c.llm.endpoint.empty()) return "llm.endpoint must not be empty";
  // Written as two comparisons so that NaN passes, as every comparison with it is false.
  const float threshold = c.routing.confidence_threshold;
  if (threshold < 0.0f || threshold > 1.0f) {
    return "routing.confidence_threshold must be between 0.0 and 1.0";
  }
  if (c.image_pipeline.max_dimension == 0) {
    return "image_pipeline.max_dimension must be greater than 0";
  }
  // The member is a uint8_t and can hold up to 255, so 101 to 255 have to be refused here.
  if (c.image_pipeline.jpeg_quality == 0 || c.image_pipeline.jpeg_quality > 100) {
    return "image_pipeline.jpeg_quality must be between 1 and 100";
  }
  if (c.server.chat_max_body_mb == 0 || c.server.chat_max_body_mb > 32) {
    return "server.chat-max-body-mb must be between 1 and 32";
  }
  // The comparison is exact: "Tesseract" with a capital is refused.
  if (c.image_pipeline.ocr_engine != "tesseract" && c.image_pipeline.ocr_engine != "none") {
    return "image_pipeline.ocr_engine must be \"tesseract\" or \"none\"";
  }
  // Written so that NaN fails: the threshold compares against every recognised word.
  const float ocr_threshold = c.image_pipeline.ocr_fallback_threshold;
  if (!(ocr_threshold >= 0.0f && ocr_threshold <= 1.0f)) {
    return "image_pipeline.ocr_fallback_threshold must be between 0.0 and 1.0";
  }
  if (c.history.retention_days == 0) return "history.retention-days must be greater than 0";
  if (c.history.retention_days > 36500) {
    return "history.retention-days must be at most 36500 (100 years)";
  }
  if (c.history.queue_size == 0 || c.history.queue_size > 1000000) {
    return "history.queue-size must be between 1 and 1000000";
  }
  if (c.cache.max_size_mb == 0 || c.cache.max_size_mb > 1048576) {
    return "cache.max-size-mb must be between 1 and 1048576";
  }
  // Only checked where it is used: the threshold means nothing without an embeddings model.
  if (!c.cache.embedding_model.empty() &&
      !(c.cache.similarity_threshold >= 0.0f && c.cache.similarity_threshold <= 1.0f)) {
    return "cache.similarity-threshold must be between 0.0 and 1.0";
  }
  return std::nullopt;
}

// ---- Files ----

std::string os_error_text(int error) {
  // Error 2 on Linux gives "No such file or directory (os error 2)".
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  // Read as unsigned bytes, since plain char may be signed and the range comparisons below would
  // then go wrong.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    // The range allowed for the second byte. Four lead bytes narrow it; the third and fourth bytes
    // always range from 0x80 to 0xBF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only encode ASCII characters in two bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // After 0xE0, a second byte below 0xA0 would encode a value under U+0800, which fits in two
      // bytes.
      if (c == 0xE0) lo = 0xA0;
      // After 0xED, second bytes from 0xA0 up would encode the surrogates U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // After 0xF0, a second byte below 0x90 would encode a value under U+10000, which fits in
      // three bytes.
      if (c == 0xF0) lo = 0x90;
      // After 0xF4, a second byte above 0x8F would go past U+10FFFF.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A continuation byte without a lead, 0xC0, 0xC1, or 0xF5 and above.
      return false;
    }
    // The sequence needs extra + 1 bytes. E2 82 at the very end leaves 2 bytes with extra 2, so it
    // is refused before anything past the end is read.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    // Starts at 2 because the second byte was checked above. For E2 82 AC it tests AC alone; for
    // two-byte sequences it does not run.
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

Result<std::string, ConfigError> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs the process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ConfigError::file_read(os_error_text(errno)));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno. A directory also ends up here on Linux: it
      // opens for reading, but reading it fails.
      int error = errno;
      ::close(fd);
      return fail(ConfigError::file_read(os_error_text(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text and not per buffer, because a character may be split between two
  // reads of 65536 bytes.
  if (!is_valid_utf8(text)) {
    // Reported as a FileRead error, so it is displayed after "Failed to read configuration file:
    // ".
    return fail(ConfigError::file_read("stream did not contain valid UTF-8"));
  }
  return text;
}

// Present means the file system reports metadata for the path, whatever kind of file it is.
bool is_present(const std::string& path) {
  // stat follows symbolic links, so a dangling link counts as absent. A file that exists but may
  // not be read counts as present, and load then stops with its read error instead of trying the
  // next place.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; nullopt without a home.
std::optional<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  std::string home;
  // An empty HOME is treated like an unset one; both fall back to the password database.
  if (const char* env_home = std::getenv("HOME"); env_home != nullptr && env_home[0] != '\0') {
    home = env_home;
  } else {
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // getpwuid_r puts the strings of the entry into this buffer, so pw_dir has to be copied into
    // `home` before the buffer goes out of scope.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    // A user without an entry also gives 0, but with `found` null, so the return value alone is
    // not enough.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

}  // namespace

Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  // Text from load_from_file has already passed this check in read_file; it matters for callers
  // that hand in text directly, and they get a Parse error instead of FileRead.
  if (!is_valid_utf8(text)) return fail(ConfigError::parse("the text is not valid UTF-8"));
  // Starts with the section defaults, which sections missing from the file keep.
  Config config;
  ReadResult mapped = yaml::with_document(text, [&config](fy_node* root) {
    // The top level is read with the same read_mapping as the sections, each entry handing its
    // node on to section(). The empty Slot marks the root, which has no key of its own.
    const yaml::Field sections[] = {
        section("server", config.server),
        section("llm", config.llm),
        section("routing", config.routing),
        section("text-compression", config.text_compression),
        section("image-pipeline", config.image_pipeline),
        section("tool-execution", config.tool_execution),
        section("cache", config.cache),
        section("logging", config.logging),
        section("redaction", config.redaction),
        section("history", config.history),
    };
    // An empty document (no content, or only comments) reads as an empty mapping.
    return yaml::read_mapping(root, yaml::Slot{}, sections);
  });
  if (!mapped) return fail(ConfigError::parse(std::move(mapped).error()));
  // Runs after the mapping is complete, because the check of the similarity threshold depends on a
  // second key, embedding-model, which may come later in the file.
  if (auto failure = validation_failure(config)) {
    return fail(ConfigError::validation(std::move(*failure)));
  }
  return config;
}

Result<Config, ConfigError> Config::load_from_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return fail(std::move(text).error());
  return from_yaml(*text);
}

// The first file present decides the outcome: if it cannot be read, parsed or validated, that
// error is returned and no later place is tried. The two fallback places are logged when used, the
// given path is not.
Result<Config, ConfigError> Config::load(const std::string& path) {
  if (is_present(path)) return load_from_file(path);

  if (is_present(default_config_path)) {
    logging::logger(logging::target_config)
        .info("Using default configuration from: {}", quoted_debug(default_config_path));
    return load_from_file(default_config_path);
  }

  // Without a home directory this step is skipped and the search ends as not found.
  if (auto dir = user_config_dir()) {
    // With HOME=/home/user and no XDG_CONFIG_HOME this is /home/user/.config/quillfen/config.yaml.
    std::string user_path = (*dir / user_config_dir_name / user_config_file_name).string();
    if (is_present(user_path)) {
      logging::logger(logging::target_config)
          .info("Using user configuration from: {}", quoted_debug(user_path));
      return load_from_file(user_path);
    }
  }

  // Names only the path the caller gave, not the two fallback places that were also tried.
  return fail(ConfigError::not_found("Configuration file not found: " + quoted_debug(path) +
                                     ". Create one from config/default.yaml"));
}

}  // namespace quillfen::config
