// Processed images by the SHA-256 of their input and settings, so that a conversation's images,
// which agents resend on every turn, are processed once and go upstream as the same bytes each
// time (the upstream's prompt cache keeps hitting). A bounded in-memory LRU and, when given a
// directory, one file per entry there (kept across restarts; written to a temporary name and
// renamed, so a reader never sees half a file). File names are the hex digest only.
//
// The directory is bounded too: when it is opened (at start-up), the oldest files beyond
// max_disk_bytes are removed, and so are temporary files a crash left behind.
//
// Thread-safe. The memory part takes a short lock; the disk part is read and written by the
// image workers, never on a network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "images/image_processor.hpp"

namespace quillfen::images {

// What is kept of one processed image; failures are never kept.
struct CachedImage {
  ImageOutcome outcome = ImageOutcome::Unchanged;
  ImageFormat format = ImageFormat::Unknown;
  std::string bytes;  // empty for Unchanged
  std::uint32_t width_in = 0, height_in = 0, width_out = 0, height_out = 0;
  redaction::RedactionSummary painted;
};

class ImageCache {
 public:
  static constexpr std::size_t default_max_bytes = 64 * 1024 * 1024;
  static constexpr std::size_t default_max_entries = 4096;
  static constexpr std::uint64_t default_max_disk_bytes = 1024ull * 1024 * 1024;

  // `dir` empty: memory only. The directory is created (mode 0700) when missing; when it
  // cannot be, the cache keeps to memory.
  explicit ImageCache(std::filesystem::path dir = {}, std::size_t max_bytes = default_max_bytes,
                      std::size_t max_entries = default_max_entries,
                      std::uint64_t max_disk_bytes = default_max_disk_bytes);

  // Lower-case hex SHA-256 of `fingerprint`, a zero byte and `bytes`.
  static std::string key(std::string_view fingerprint, std::string_view bytes);

  std::shared_ptr<const CachedImage> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const CachedImage> image);

  bool on_disk() const { return !dir_.empty(); }

 private:
  std::shared_ptr<const CachedImage> get_memory(const std::string& key);
  void put_memory(const std::string& key, std::shared_ptr<const CachedImage> image);
  std::shared_ptr<const CachedImage> read_file(const std::string& key) const;
  void write_file(const std::string& key, const CachedImage& image) const;
  void prune_files(std::uint64_t max_disk_bytes) const;

  std::filesystem::path dir_;
  std::size_t max_bytes_;
  std::size_t max_entries_;
  std::mutex mutex_;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const CachedImage>>> lru_;
  std::unordered_map<std::string, decltype(lru_)::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace quillfen::images
