// libvips set up once for the process: started, its operation cache and thread count bounded
// (the image workers are the parallelism; libvips' own threads would multiply them), and its
// untrusted loaders (ImageMagick and friends) blocked, since every image comes from a client.
#pragma once

namespace quillfen::images {

// Idempotent and thread-safe; returns false when libvips could not start.
bool start_vips();

}  // namespace quillfen::images
