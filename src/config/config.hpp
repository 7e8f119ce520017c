// The configuration model: ten sections read once at start-up from one YAML file and
// shared read-only afterwards. Each section's default constructor gives its section defaults;
// the loader (Config::load) applies key defaults where they differ (the three lists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_error.hpp"
#include "error/result.hpp"

namespace quillfen::config {

inline constexpr const char* default_upstream_url = "https://api.openai.com/v1";
inline constexpr const char* default_anthropic_upstream_url = "https://api.anthropic.com/v1";
inline constexpr const char* default_llm_endpoint = "http://127.0.0.1:8081/v1/chat/completions";

struct ServerConfig {
  std::string bind = "127.0.0.1:8080";
  std::string upstream_url = default_upstream_url;
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;  // kept, unused
  // Forward requests under /v1/ that Quillfen does not serve itself to the upstream.
  bool forward_other_paths = false;
  // Forward proxy for upstream calls; empty: HTTPS_PROXY / HTTP_PROXY from the environment.
  std::string outbound_proxy{};
  // On SIGINT or SIGTERM, how long requests and streams in flight may take to finish.
  std::uint64_t shutdown_grace_secs = 10;
  // Origins whose web pages may read the answers ("*": any origin).
  std::vector<std::string> cors_allowed_origins = {"*"};
  // Where the Messages protocol (/v1/messages) goes.
  std::string anthropic_upstream_url = default_anthropic_upstream_url;
  // The largest chat-completions body read, in MiB (1 to 32). Inline images make bodies large;
  // every body is read into one buffer of at most this size.
  std::uint32_t chat_max_body_mb = 2;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint;
  std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  std::uint64_t max_context = 8192;  // kept, never sent
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;       // kept, never sent
  float repeat_penalty = 1.1f;    // kept, never sent
  std::uint64_t timeout_secs = 30;
  // Time limit of one local answer (routing.local-answers: llm), from sending the request until
  // the end of the answer; an answer whose head has not come by then fails.
  std::uint64_t answer_timeout_secs = 120;
};

// Who writes the answer of a request routed to the local side.
enum class LocalAnswers {
  Fixed,  // the fixed local completion; LOCAL_THEN_REMOTE goes straight to the remote side
  Llm,    // the local LLM, sent the request as the client wrote it
};

struct RoutingConfig {
  // Section defaults; a routing section that omits a list gets an empty one.
  std::vector<std::string> local_only_intents = {"SHELL", "META"};
  std::vector<std::string> remote_only_intents = {"ARCHITECTURE", "EXPLORATION"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  LocalAnswers local_answers = LocalAnswers::Fixed;
  // When true, streamed requests that are not bypassed are classified and routed too.
  bool process_streams = false;
};

// Context compression of the messages forwarded on the remote routes: which blocks of a
// message are shortened and how far (see compression/text_compressor.hpp).
struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;  // entries a listing keeps; longer runs are listings
  std::uint64_t max_lines_per_file = 50;    // lines a pasted file keeps, head and tail together
  std::uint64_t max_diff_hunks = 10;        // hunks a diff keeps
  bool include_file_sizes = true;           // the size column of kept ls -l rows
  bool include_timestamps = false;          // the date and time columns of kept ls -l rows
  bool enabled = true;                      // false: messages are forwarded unchanged
  // The roles whose messages are compressed: "user" and "tool" only. System and assistant
  // messages are never compressed; the loader rejects them here.
  std::vector<std::string> roles = {"user"};
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = "tesseract";  // "tesseract" or "none"
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  std::vector<std::string> ignored_directories = {"assets", "icons", "images",
                                                  "img",    "static", "public"};
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = {"ls",  "find", "grep",   "wc",    "cat", "head",
                                               "tail", "git", "dotnet", "cargo", "npm"};
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // Section default; a tool-execution section that omits the key gets an empty list.
  std::vector<std::string> require_confirmation_for = {"rm"};
};

// The response cache (<cache-dir>/cache.sqlite3) and the directory Quillfen keeps its files in.
struct CacheConfig {
  bool enabled = true;
  // Entries older than this are never served and are swept away; 0 serves nothing.
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;  // kept, unused
  std::string cache_dir = ".cache/quillfen";
  // Only requests that ask for temperature 0 are cached: a retry at a higher temperature wants
  // a fresh answer.
  bool only_deterministic = true;
  // Bound of the stored answers; the least recently used go first. 1 to 1048576.
  std::uint64_t max_size_mb = 1024;
  // Similar questions: the embeddings model of the local LLM server; empty turns them off.
  std::string embedding_model{};
  // Empty: llm.endpoint with "chat/completions" replaced by "embeddings".
  std::string embedding_endpoint{};
};

// The request history: one row per chat, Messages or Responses request in a SQLite file,
// read by /api/history, /api/summary and the dashboard. Never message content or headers.
struct HistoryConfig {
  bool enabled = true;
  // Empty: history.sqlite3 under cache.cache-dir.
  std::string path{};
  // Rows older than this are deleted at start-up and every hour.
  std::uint64_t retention_days = 30;
  // Rows waiting for the writer; a row that finds the queue full is dropped (and counted), so a
  // request never waits for the disk.
  std::uint64_t queue_size = 10000;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "pretty";  // kept, unused
  std::optional<std::string> file;
  bool include_request_id = true;  // kept, unused
};

// A pattern the user adds to the secret redaction: what `regex` matches is replaced by
// "[REDACTED:<name>]".
struct ExtraPattern {
  std::string name;
  std::string regex;
};

// When what goes to the local LLM (classification prompts, requests it answers) is redacted.
enum class LocalLlmRedaction {
  Auto,    // when llm.endpoint names a host that is not a loopback address
  Always,  // also on loopback, e.g. a port forwarded to another machine
};

struct RedactionConfig {
  bool enabled = true;
  std::vector<ExtraPattern> extra_patterns;
  std::vector<std::string> allow;  // literal strings never redacted (test keys)
  LocalLlmRedaction local_llm = LocalLlmRedaction::Auto;
  // Numbered placeholders, and the original values written back into the answer.
  bool restore = false;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  RedactionConfig redaction;
  HistoryConfig history;

  // Finds the file (the given path, then config/default.yaml in the working directory, then
  // the per-user config.yaml) and loads the first one present.
  static Result<Config, ConfigError> load(const std::string& path);
  // Reads, parses and validates one file.
  static Result<Config, ConfigError> load_from_file(const std::string& path);
  // Parses and validates YAML text; the work of load_from_file after reading.
  static Result<Config, ConfigError> from_yaml(std::string_view text);
};

}  // namespace quillfen::config
