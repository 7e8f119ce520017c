/*
 * Turns one base64 image into the result to forward, on a small worker pool, with a cache in front
 * of the costly processing. A caller awaits process(), which queues work() on a worker; work()
 * decodes the text, looks the bytes up in the cache, and on a miss runs the image processor and
 * stores what came out. Back in process(), the declared media type is restored where the original
 * goes on, and the metrics are counted. The processor and its settings fingerprint are fixed at
 * construction, so cached results stay tied to the settings that produced them.
 */
#include "images/image_service.hpp"

#include <algorithm>
#include <thread>

#include "images/base64.hpp"
#include "images/ocr_reader.hpp"
#include "images/vips_runtime.hpp"

namespace quillfen::images {
namespace {

// There is no default label, so a compiler can warn when an outcome is added without a mapping
// here.
metrics::ImageResult metric_result(ImageOutcome outcome) {
  switch (outcome) {
    case ImageOutcome::Resized:
      return metrics::ImageResult::Resized;
    case ImageOutcome::Recompressed:
      return metrics::ImageResult::Recompressed;
    case ImageOutcome::Unchanged:
      return metrics::ImageResult::Unchanged;
    case ImageOutcome::Failed:
      break;
  }
  return metrics::ImageResult::Failed;
}

// Two workers at most: OCR takes a core for a second or more, and the network threads need
// the rest.
std::size_t worker_count() {
  // hardware_concurrency() may return 0 when the count is unknown. One core gives 1 / 2 = 0,
  // raised to 1; 16 cores give 8, cut to 2.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, 1, 2);
}

// Shared by cache hits and fresh results, so both report alike. out.bytes_in must be set
// beforehand: an unchanged image copies it to bytes_out and leaves base64 empty.
void fill_from(InlineImageResult& out, const CachedImage& image) {
  out.outcome = image.outcome;
  out.width_in = image.width_in;
  out.height_in = image.height_in;
  out.width_out = image.width_out;
  out.height_out = image.height_out;
  out.painted = image.painted;
  if (image.outcome == ImageOutcome::Resized || image.outcome == ImageOutcome::Recompressed) {
    out.base64 = encode_base64(image.bytes);
    out.media_type = std::string(media_type(image.format));
    out.bytes_out = image.bytes.size();
  } else {
    out.bytes_out = out.bytes_in;
  }
}

}  // namespace

std::optional<std::shared_ptr<ImageService>> ImageService::create(
    const config::Config& config, std::shared_ptr<const redaction::SecretScanner> scanner,
    std::shared_ptr<metrics::Metrics> metrics, std::string& error) {
  // Comes first because ImageProcessor requires a started libvips.
  if (!start_vips()) {
    error = "the image pipeline could not start libvips";
    return std::nullopt;
  }
  ImageSettings settings = ImageSettings::from(config.image_pipeline, scanner != nullptr);
  if (settings.ocr && !OcrReader::available()) {
    error =
        "image-pipeline.ocr-engine is \"tesseract\" but Tesseract's English data could not be "
        "loaded (install tesseract-ocr-eng, or set ocr-engine to \"none\")";
    return std::nullopt;
  }
  // Left empty unless the hash cache is enabled and has a directory; ImageCache then keeps to
  // memory.
  std::filesystem::path dir;
  if (config.cache.image_hash_cache && !config.cache.cache_dir.empty()) {
    dir = std::filesystem::path(config.cache.cache_dir) / "images";
  }
  auto cache = std::make_unique<ImageCache>(dir);
  return std::make_shared<ImageService>(
      ImageProcessor(std::move(settings), settings.ocr ? std::move(scanner) : nullptr),
      allowed_media_types(config.image_pipeline.allowed_extensions), std::move(cache),
      std::move(metrics), worker_count());
}

// The fingerprint is read from the processor_ member, as the parameter has been moved from by
// then. Members initialise in declaration order, so processor_ must stay declared before
// fingerprint_.
ImageService::ImageService(ImageProcessor processor, std::vector<std::string> allowed,
                           std::unique_ptr<ImageCache> cache,
                           std::shared_ptr<metrics::Metrics> metrics, std::size_t workers)
    : processor_(std::move(processor)),
      fingerprint_(processor_.settings().fingerprint()),
      allowed_media_types_(std::move(allowed)),
      cache_(std::move(cache)),
      metrics_(std::move(metrics)),
      workers_(workers) {}

bool ImageService::handles(std::string_view media_type) const {
  return is_allowed_media_type(media_type, allowed_media_types_);
}

boost::asio::awaitable<InlineImageResult> ImageService::process(std::string base64,
                                                                std::string declared_media_type) {
  // Named, not temporaries of the co_await expression: GCC 12 may destroy those twice.
  auto job = [this, data = std::move(base64)] { return work(data); };
  auto pending = workers_.run(std::move(job));
  InlineImageResult result = co_await std::move(pending);
  // The original bytes go on in these cases, so the label must be the client's own.
  if (result.outcome == ImageOutcome::Unchanged || result.outcome == ImageOutcome::Failed) {
    result.media_type = std::move(declared_media_type);
  }
  if (metrics_) {
    metrics_->count_image(metric_result(result.outcome), result.bytes_in, result.bytes_out);
    if (result.from_cache) {
      metrics_->count_image_cache_hit();
    } else {
      // Cache hits are left out so that quick lookups don't pull down the processing times;
      // failures are included.
      metrics_->observe_image_duration(result.took);
    }
  }
  co_return result;
}

InlineImageResult ImageService::work(std::string_view base64) const {
  // Started on the worker, so time spent queueing is not part of took.
  const auto started = std::chrono::steady_clock::now();
  InlineImageResult out;
  auto bytes = decode_base64(base64);
  if (!bytes) {
    out.outcome = ImageOutcome::Failed;
    out.failure = "invalid base64";
    // An estimate, since nothing was decoded: four characters carry three bytes, so 10 characters
    // count as 10 / 4 * 3 = 6.
    out.bytes_in = out.bytes_out = base64.size() / 4 * 3;
    out.took = std::chrono::steady_clock::now() - started;
    return out;
  }
  out.bytes_in = bytes->size();
  // Hashing the decoded bytes lets padded and unpadded spellings of one image share an entry.
  const std::string key = ImageCache::key(fingerprint_, *bytes);
  if (auto hit = cache_->get(key)) {
    fill_from(out, *hit);
    out.from_cache = true;
    out.took = std::chrono::steady_clock::now() - started;
    return out;
  }
  ProcessedImage processed = processor_.process(*bytes);
  // Returns before the put below, so a failed image is tried afresh when it is sent again.
  if (processed.outcome == ImageOutcome::Failed) {
    out.outcome = ImageOutcome::Failed;
    out.failure = std::move(processed.failure);
    out.bytes_out = out.bytes_in;
    out.width_in = processed.width_in;
    out.height_in = processed.height_in;
    out.took = std::chrono::steady_clock::now() - started;
    return out;
  }
  auto cached = std::make_shared<CachedImage>();
  cached->outcome = processed.outcome;
  cached->format = processed.format;
  cached->bytes = std::move(processed.bytes);
  cached->width_in = processed.width_in;
  cached->height_in = processed.height_in;
  cached->width_out = processed.width_out;
  cached->height_out = processed.height_out;
  cached->painted = std::move(processed.painted);
  // Must precede the put, which gives the pointer away.
  fill_from(out, *cached);
  cache_->put(key, std::move(cached));
  out.took = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace quillfen::images
