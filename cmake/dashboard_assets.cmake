# The /dashboard page and its third-party chart code, embedded into quillfen_dashboard.
# - uPlot comes from npm, pinned with its integrity hash in src/dashboard/vendor/package-lock.json;
#   `npm ci` installs it into the build tree (never into the sources) whenever the lock changes.
# - cmake/embed_files.cmake turns the page files and uPlot's minified JS and CSS into byte arrays
#   in a generated source, rebuilt when any of them changes.
find_program(NPM_EXECUTABLE npm REQUIRED)

set(dashboard_dir ${CMAKE_SOURCE_DIR}/src/dashboard)
set(dashboard_vendor_dir ${CMAKE_BINARY_DIR}/dashboard-vendor)
set(dashboard_uplot_dist ${dashboard_vendor_dir}/node_modules/uplot/dist)
set(dashboard_vendor_stamp ${dashboard_vendor_dir}/npm-ci.stamp)

# npm writes the package's files with the tarball's old timestamps, so a stamp (not the files)
# tells the build that the install is current.
add_custom_command(
  OUTPUT ${dashboard_vendor_stamp}
  BYPRODUCTS ${dashboard_uplot_dist}/uPlot.iife.min.js ${dashboard_uplot_dist}/uPlot.min.css
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dashboard_vendor_dir}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dashboard_dir}/vendor/package.json
          ${dashboard_dir}/vendor/package-lock.json ${dashboard_vendor_dir}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --ignore-scripts --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${dashboard_vendor_stamp}
  WORKING_DIRECTORY ${dashboard_vendor_dir}
  DEPENDS ${dashboard_dir}/vendor/package.json ${dashboard_dir}/vendor/package-lock.json
  COMMENT "Installing the dashboard's pinned npm packages"
  VERBATIM)

# name=path pairs: the name is what /dashboard/assets/<name> serves ("index.html" is the page).
set(dashboard_files
  index.html=${dashboard_dir}/page/index.html
  dashboard.js=${dashboard_dir}/page/dashboard.js
  dashboard.css=${dashboard_dir}/page/dashboard.css
  favicon.svg=${dashboard_dir}/page/favicon.svg
  uPlot.iife.min.js=${dashboard_uplot_dist}/uPlot.iife.min.js
  uPlot.min.css=${dashboard_uplot_dist}/uPlot.min.css)
set(dashboard_file_paths ${dashboard_files})
list(TRANSFORM dashboard_file_paths REPLACE "^[^=]*=" "")
# Passed as one argument: '|' separates the pairs (a ';' would split it on the way).
list(JOIN dashboard_files "|" dashboard_files_arg)

set(dashboard_generated ${CMAKE_BINARY_DIR}/generated/dashboard_files.cpp)
add_custom_command(
  OUTPUT ${dashboard_generated}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${dashboard_generated} -DHEADER=dashboard/embedded_file.hpp
          -DNAMESPACE=quillfen::dashboard -DFUNCTION=embedded_dashboard_files
          "-DFILES=${dashboard_files_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake ${dashboard_vendor_stamp}
          ${dashboard_file_paths}
  COMMENT "Embedding the dashboard page"
  VERBATIM)
target_sources(quillfen_dashboard PRIVATE ${dashboard_generated})
