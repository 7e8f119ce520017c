// A file compiled into the binary: the dashboard page and its scripts, styles and chart code.
// The build generates embedded_dashboard_files() from the files under src/dashboard/page and
// the pinned npm packages (see cmake/dashboard_assets.cmake), so nothing is read from disk at
// run time.
#pragma once

#include <span>
#include <string_view>

namespace quillfen::dashboard {

struct EmbeddedFile {
  std::string_view name;   // e.g. "dashboard.js"
  std::string_view bytes;  // static storage, valid for the life of the process
};

// Every embedded file, in a fixed order. Defined in the generated source.
std::span<const EmbeddedFile> embedded_dashboard_files();

}  // namespace quillfen::dashboard
