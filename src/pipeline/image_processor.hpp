// ImageProcessor: decides from an image's path alone whether it goes on to the model (in
// compressed form) or is dropped as decoration (logos, icons, files under asset directories).
// No image file is ever opened.
#pragma once

#include <string_view>

#include "config/config.hpp"
#include "types/pipeline_records.hpp"

namespace quillfen::pipeline {

class ImageProcessor {
 public:
  explicit ImageProcessor(config::ImagePipelineConfig config) : config_(std::move(config)) {}

  // The caller passes the path already lower-cased. True when the path lies in an ignored
  // directory (the name between two "/" or two "\"), contains a decorative word, or ends in
  // ".ico" or ".svg".
  bool is_decorative_path(std::string_view lowered_path) const;

  // The decision for one image: Dropped when decorative and drop-decorative is on, otherwise
  // Compressed with output_path equal to the path. The result keeps the path as given.
  types::ImageProcessingResult process(const types::ImageInput& image) const;

  const config::ImagePipelineConfig& config() const { return config_; }

 private:
  config::ImagePipelineConfig config_;
};

}  // namespace quillfen::pipeline
