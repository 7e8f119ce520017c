// Records that go into and come out of one pipeline run. Plain in-memory values: never
// serialised, never shared between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quillfen::types {

struct ImageInput {
  std::string path;  // "/" and "\" both count as directory separators
  std::optional<std::string> data;
};

struct LocalCommand {
  std::string command;
  std::vector<std::string> args;  // one element per argument; nothing is ever run
  std::optional<std::string> output;
  bool requires_confirmation = false;
  bool operator==(const LocalCommand&) const = default;
};

enum class ImageTransmission : unsigned char { Original, Compressed, OcrText, Caption, Dropped };

struct ImageProcessingResult {
  std::string path;
  std::string reason;
  std::optional<std::string> ocr_text;
  std::optional<std::string> caption;
  std::optional<std::string> output_path;
  ImageTransmission transmission = ImageTransmission::Dropped;
};

struct ProcessRequest {
  std::vector<ChatMessage> messages;
  std::vector<ImageInput> images;
  std::optional<std::vector<Tool>> tools;
};

struct PipelineResult {
  IntentClassification classification;
  Route route = Route::RemoteOnly;
  bool is_local = false;
  std::vector<ChatMessage> processed_messages;
  std::vector<LocalCommand> local_commands;
  std::vector<ImageProcessingResult> image_results;
  // How long the classification took (waiting for the local LLM, or the keyword fallback).
  std::chrono::nanoseconds classification_time{0};
  // Whether the local LLM classified (false: the keyword fallback did).
  bool classified_by_llm = false;
  // Bytes context compression removed from the messages.
  std::uint64_t bytes_cut = 0;
};

}  // namespace quillfen::types
