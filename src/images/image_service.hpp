// The image pipeline as the protocol handlers use it: one inline image (its base64 text and
// the media type the client declared) in, what to forward out. Decodes the base64, looks the
// image up in the image cache, processes it on a worker when it is new, and counts the outcome
// in the metrics. Built once at start-up when image-pipeline.enabled is true and shared by all
// requests; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "images/image_cache.hpp"
#include "images/image_processor.hpp"
#include "images/image_worker_pool.hpp"
#include "metrics/registry.hpp"

namespace quillfen::images {

struct InlineImageResult {
  ImageOutcome outcome = ImageOutcome::Unchanged;
  // Resized or Recompressed: the new base64 text and its media type.
  std::optional<std::string> base64;
  std::string media_type;
  std::uint64_t bytes_in = 0;   // decoded bytes received
  std::uint64_t bytes_out = 0;  // decoded bytes forwarded
  std::uint32_t width_in = 0, height_in = 0, width_out = 0, height_out = 0;
  redaction::RedactionSummary painted;
  bool from_cache = false;
  std::string failure;  // Failed: why, never the data
  std::chrono::nanoseconds took{0};
};

class ImageService {
 public:
  // `scanner` may be null (redaction off: nothing is read for secrets). `cache_dir` empty keeps
  // the cache in memory. Fails when libvips does not start or when OCR is asked for and the
  // English data is missing.
  static std::optional<std::shared_ptr<ImageService>> create(
      const config::Config& config, std::shared_ptr<const redaction::SecretScanner> scanner,
      std::shared_ptr<metrics::Metrics> metrics, std::string& error);

  // Whether an image declared as `media_type` is processed at all (allowed-extensions).
  bool handles(std::string_view media_type) const;

  // Precondition: handles(declared_media_type).
  boost::asio::awaitable<InlineImageResult> process(std::string base64,
                                                    std::string declared_media_type);

  const ImageSettings& settings() const { return processor_.settings(); }

  ImageService(ImageProcessor processor, std::vector<std::string> allowed,
               std::unique_ptr<ImageCache> cache, std::shared_ptr<metrics::Metrics> metrics,
               std::size_t workers);

 private:
  InlineImageResult work(std::string_view base64) const;

  ImageProcessor processor_;
  std::string fingerprint_;
  std::vector<std::string> allowed_media_types_;
  std::unique_ptr<ImageCache> cache_;
  std::shared_ptr<metrics::Metrics> metrics_;
  ImageWorkerPool workers_;
};

}  // namespace quillfen::images
