// Looks up the dashboard's embedded files by the name they are served under and gives each its
// content type. Used by the dashboard routes; the files themselves are compiled in.
#pragma once

#include <optional>
#include <string_view>

namespace quillfen::dashboard {

struct DashboardAsset {
  std::string_view bytes;
  std::string_view content_type;
};

// The name of the page itself among the embedded files.
inline constexpr std::string_view page_asset_name = "index.html";

// The file served as /dashboard/assets/<name>, or nullopt when there is none of that name.
// Names are matched exactly (no path segments are interpreted). Thread-safe.
std::optional<DashboardAsset> find_dashboard_asset(std::string_view name);

// The content type for a file name, from its extension; application/octet-stream when unknown.
std::string_view content_type_for(std::string_view name);

}  // namespace quillfen::dashboard
