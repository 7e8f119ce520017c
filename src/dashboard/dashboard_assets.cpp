/*
 * Finds an embedded dashboard file by exact name and pairs its bytes with a content type taken
 * from the ending of that name. The result holds views of static data, so nothing is copied.
 */
#include "dashboard/dashboard_assets.hpp"

#include <array>
#include <utility>

#include "dashboard/embedded_file.hpp"

namespace quillfen::dashboard {

std::string_view content_type_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
  }};
  for (const auto& [extension, type] : types) {
    // The comparison is case-sensitive and includes the dot, so "a.json" passes over .js and
    // matches .json.
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<DashboardAsset> find_dashboard_asset(std::string_view name) {
  for (const EmbeddedFile& file : embedded_dashboard_files()) {
    if (file.name == name) return DashboardAsset{file.bytes, content_type_for(file.name)};
  }
  return std::nullopt;
}

}  // namespace quillfen::dashboard
