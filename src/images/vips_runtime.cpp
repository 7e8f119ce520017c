#include "images/vips_runtime.hpp"

#include <cstdlib>
#include <mutex>

#include <vips/vips8>

namespace quillfen::images {

bool start_vips() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    // Tesseract's OpenMP threads would compete with the image workers for the same cores.
    setenv("OMP_THREAD_LIMIT", "1", 0);
    if (VIPS_INIT("quillfen") != 0) return;
    vips_cache_set_max(0);  // each image is decoded once; a cache would only hold memory
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    vips_concurrency_set(1);
    vips_block_untrusted_set(TRUE);
    // libvips warns on stderr about damaged images; the pipeline reports those itself.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, [](const char*, GLogLevelFlags, const char*, void*) {}, nullptr);
    started = true;
  });
  return started;
}

}  // namespace quillfen::images
