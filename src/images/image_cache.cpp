/*
 * Keeps processed images in a memory LRU backed by an optional directory. A lookup tries memory,
 * then the file, and copies a file hit into memory; a store writes the file first, then memory.
 * The mutex guards the list, index and byte total, and is not held during file access. The
 * directory path is set only in the constructor, and an empty path means memory only. File errors
 * are treated as a miss or a skipped write, so callers see no failure.
 */
#include "images/image_cache.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace quillfen::images {
namespace {

namespace fs = std::filesystem;

// First line of every cache file; a file without it (or of an older layout) is ignored.
constexpr std::string_view file_magic = "quillfen-image 1";

// The flat 256 stands for bookkeeping, so entries with no bytes still count towards the limit.
// Insertion and removal must both use this function or the running total drifts.
std::size_t entry_bytes(const CachedImage& image) { return image.bytes.size() + 256; }

// Keys become file names, so this check also keeps separators and dots out of paths. Upper-case
// digits are refused, matching what key() produces.
bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Failed is not in the list, so a file naming it is rejected.
std::optional<ImageOutcome> outcome_from(std::string_view text) {
  for (ImageOutcome o :
       {ImageOutcome::Resized, ImageOutcome::Recompressed, ImageOutcome::Unchanged}) {
    if (to_string(o) == text) return o;
  }
  return std::nullopt;
}

std::optional<ImageFormat> format_from(std::string_view text) {
  for (ImageFormat f : {ImageFormat::Jpeg, ImageFormat::Png, ImageFormat::Gif, ImageFormat::Webp,
                        ImageFormat::Bmp}) {
    if (media_type(f) == text) return f;
  }
  return std::nullopt;
}

// Makes each missing directory of `dir` with mode 0700 (create_directories would use 0777
// less the umask).
bool create_private_directories(const fs::path& dir) {
  // For "/a/b" this tries "/", "/a" and "/a/b". Existing components pass through EEXIST even if
  // they are plain files, which is why the constructor checks for a directory afterwards.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

ImageCache::ImageCache(std::filesystem::path dir, std::size_t max_bytes, std::size_t max_entries,
                       std::uint64_t max_disk_bytes)
    : max_bytes_(max_bytes), max_entries_(max_entries) {
  if (dir.empty()) return;
  // Processed images are the user's pictures: readable by the user alone, and so is every
  // directory made on the way (the cache directory itself when nothing made it before).
  if (!create_private_directories(dir)) return;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  // Tightens a directory that already existed, since mkdir left its mode alone.
  if (::chmod(dir.c_str(), 0700) != 0) return;
  // Assigned only once every step has succeeded: an early return leaves it empty, and the other
  // methods take that as memory only. Pruning iterates over dir_, so it has to come after.
  dir_ = std::move(dir);
  prune_files(max_disk_bytes);
}

void ImageCache::prune_files(std::uint64_t max_disk_bytes) const {
  struct File {
    fs::path path;
    fs::file_time_type written;
    std::uint64_t size;
  };
  std::vector<File> files;
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!is_hex_key(name)) {
      // A temporary file a crash left behind; anything else is not ours to touch.
      if (name.ends_with(".tmp") && name.size() > 64 && is_hex_key(name.substr(0, 64))) {
        fs::remove(entry.path(), ec);
      }
      continue;
    }
    const std::uint64_t size = entry.file_size(ec);
    files.push_back({entry.path(), entry.last_write_time(ec), size});
    total += size;
  }
  if (total <= max_disk_bytes) return;
  // Age is the last write time; reading an entry does not renew it, so a popular old image may go
  // before a newer unused one.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.written < b.written; });
  for (const File& f : files) {
    if (total <= max_disk_bytes) break;
    // The total drops only for files really removed, so after a failed removal the loop goes on to
    // the next oldest.
    if (fs::remove(f.path, ec)) total -= f.size;
  }
}

std::string ImageCache::key(std::string_view fingerprint, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, fingerprint.data(), fingerprint.size());
  // The separator keeps the fingerprint "ab" with bytes "c" from hashing like "a" with "bc".
  EVP_DigestUpdate(ctx, "", 1);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::shared_ptr<const CachedImage> ImageCache::get(const std::string& key) {
  // The lock is released again before the disk is read, so two threads may load the same file at
  // once; the later put_memory simply replaces the earlier entry.
  if (auto hit = get_memory(key)) return hit;
  if (dir_.empty()) return nullptr;
  auto from_disk = read_file(key);
  if (from_disk) put_memory(key, from_disk);
  return from_disk;
}

void ImageCache::put(const std::string& key, std::shared_ptr<const CachedImage> image) {
  if (!image) return;
  // The file is written before the pointer is moved away. An image too big for memory can still be
  // served from disk.
  if (!dir_.empty()) write_file(key, *image);
  put_memory(key, std::move(image));
}

std::shared_ptr<const CachedImage> ImageCache::get_memory(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node at the front without copying it, and the iterator stored in index_
  // stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void ImageCache::put_memory(const std::string& key, std::shared_ptr<const CachedImage> image) {
  const std::size_t size = entry_bytes(*image);
  // Without this, one oversized image would push out everything else and then itself.
  if (size > max_bytes_) return;
  std::lock_guard lock(mutex_);
  // Replacing a key takes the old entry's size off first; otherwise its bytes would be counted
  // twice.
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= entry_bytes(*it->second->second);
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(key, std::move(image));
  index_[key] = lru_.begin();
  bytes_ += size;
  // Evicts from the least recently used end until both limits hold. With room for 2 entries,
  // adding C to B, A drops A. The shared pointers keep an evicted image alive for callers still
  // holding it.
  while (!lru_.empty() && (bytes_ > max_bytes_ || lru_.size() > max_entries_)) {
    bytes_ -= entry_bytes(*lru_.back().second);
    // The index entry goes first because the key is read from the node that pop_back destroys.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

// Layout: the magic line, then one line each for the outcome, the media type, the four
// dimensions, the painted kinds ("kind=count" separated by spaces), the byte count; then the
// bytes.
std::shared_ptr<const CachedImage> ImageCache::read_file(const std::string& key) const {
  // A malformed, truncated or unrecognised file yields null, which get() reports as a miss.
  if (!is_hex_key(key)) return nullptr;
  std::ifstream in(dir_ / key, std::ios::binary);
  if (!in) return nullptr;
  std::string magic, outcome, type, dims, kinds, count;
  if (!std::getline(in, magic) || magic != file_magic || !std::getline(in, outcome) ||
      !std::getline(in, type) || !std::getline(in, dims) || !std::getline(in, kinds) ||
      !std::getline(in, count)) {
    return nullptr;
  }
  auto image = std::make_shared<CachedImage>();
  auto o = outcome_from(outcome);
  auto f = format_from(type);
  if (!o || !f) return nullptr;
  image->outcome = *o;
  image->format = *f;
  std::istringstream d(dims);
  if (!(d >> image->width_in >> image->height_in >> image->width_out >> image->height_out)) {
    return nullptr;
  }
  std::istringstream k(kinds);
  for (std::string item; k >> item;) {
    // Splits at the last '=', so a kind may itself contain one: "a=b=2" gives "a=b" and 2. An
    // empty line yields no items.
    const std::size_t eq = item.rfind('=');
    if (eq == std::string::npos) return nullptr;
    image->painted.per_kind[item.substr(0, eq)] = std::strtoull(item.c_str() + eq + 1, nullptr, 10);
  }
  const std::uint64_t size = std::strtoull(count.c_str(), nullptr, 10);
  // Checked before resizing, so that a corrupt count cannot demand a huge allocation.
  if (size > 64u * 1024 * 1024) return nullptr;
  image->bytes.resize(size);
  if (size > 0 && !in.read(image->bytes.data(), static_cast<std::streamsize>(size))) return nullptr;
  if (in.peek() != std::char_traits<char>::eof()) return nullptr;  // longer than it says
  return image;
}

void ImageCache::write_file(const std::string& key, const CachedImage& image) const {
  if (!is_hex_key(key)) return;
  // One generator per thread, so image workers can draw suffixes without a lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const fs::path target = dir_ / key;
  // Placed in the same directory so that the rename stays within one file system; the random
  // suffix keeps concurrent writers of one key apart.
  const fs::path temporary = dir_ / fmt::format("{}.{:016x}.tmp", key, random());
  {
    // The enclosing block closes the stream before the rename below.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << file_magic << '\n'
        << to_string(image.outcome) << '\n'
        << media_type(image.format) << '\n'
        << image.width_in << ' ' << image.height_in << ' ' << image.width_out << ' '
        << image.height_out << '\n';
    bool first = true;
    for (const auto& [kind, n] : image.painted.per_kind) {
      out << (first ? "" : " ") << kind << '=' << n;
      first = false;
    }
    out << '\n' << image.bytes.size() << '\n';
    out.write(image.bytes.data(), static_cast<std::streamsize>(image.bytes.size()));
    // Buffered write errors, such as a full disk, surface here; the partial file is removed and
    // never gets the final name.
    if (!out.flush()) {
      out.close();
      std::error_code ec;
      fs::remove(temporary, ec);
      return;
    }
  }
  std::error_code ec;
  // Replaces an existing file of that key in one step.
  fs::rename(temporary, target, ec);
  if (ec) fs::remove(temporary, ec);
}

}  // namespace quillfen::images
