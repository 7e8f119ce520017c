// The image pipeline's two costly cases: a 4032x3024 phone photo (EXIF orientation and GPS)
// shrunk to 1024 px and stripped, and a 1280x800 terminal screenshot read by OCR with its
// secrets painted over. Both run on one worker thread, as in the server.
#include <benchmark/benchmark.h>

#include "images/image_processor.hpp"
#include "images/vips_runtime.hpp"
#include "support/image_fixtures.hpp"
#include "support/synthetic_secrets.hpp"

namespace {

using namespace quillfen;

void BM_PhotoTo1024(benchmark::State& state) {
  images::start_vips();
  const std::string photo = test::photo_jpeg(4032, 3024, 6, true);
  images::ImageSettings settings;
  settings.ocr = false;
  const images::ImageProcessor processor(settings, nullptr);
  std::size_t out = 0;
  for (auto _ : state) {
    auto result = processor.process(photo);
    out = result.bytes.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["bytes_in"] = static_cast<double>(photo.size());
  state.counters["bytes_out"] = static_cast<double>(out);
}
BENCHMARK(BM_PhotoTo1024)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OcrScreenshot1280x800(benchmark::State& state) {
  images::start_vips();
  test::SecretMaker make(3);
  std::vector<std::string> lines = {"$ cat ~/.aws/credentials", "[default]",
                                    "aws_access_key_id = " + make.aws_access_key_id(),
                                    "aws_secret_access_key = " + make.aws_secret()};
  for (int i = 0; i < 20; ++i) {
    lines.push_back("drwxr-xr-x  4 dev dev  4096 Dec 18 08:1" + std::to_string(i % 10) +
                    " project-" + std::to_string(i));
  }
  const std::string screenshot = test::terminal_png(1280, 800, lines);
  auto scanner = std::make_shared<const redaction::SecretScanner>(
      *redaction::SecretScanner::create({}, {}));
  images::ImageSettings settings;
  settings.max_dimension = 1280;
  const images::ImageProcessor processor(settings, scanner);
  std::uint64_t painted = 0;
  for (auto _ : state) {
    auto result = processor.process(screenshot);
    painted = result.painted.total();
    benchmark::DoNotOptimize(result);
  }
  state.counters["secrets_painted"] = static_cast<double>(painted);
}
BENCHMARK(BM_OcrScreenshot1280x800)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
