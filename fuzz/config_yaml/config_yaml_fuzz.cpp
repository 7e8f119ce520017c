// The YAML configuration loader, fed arbitrary files: it must answer with a configuration or a
// ConfigError, never crash, leak, exhaust memory or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quillfen::config::Config::from_yaml(text);
  if (!config) (void)config.error().display();
  return 0;
}
