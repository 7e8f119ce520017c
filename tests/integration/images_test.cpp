// Inline images through the real binary in the three protocols: what the fake upstream
// receives is decoded and checked (size within max-dimension, upright, no EXIF or GPS, alpha
// kept, BMP as PNG, media types updated), secrets in a rendered terminal are unreadable while
// its other text still reads, the same request twice goes upstream as the same bytes without
// a second round of image work, and damaged images go on as they came, counted.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "chat_support.hpp"
#include "support/image_fixtures.hpp"
#include "support/metrics_scrape.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::test {
namespace {

namespace json = boost::json;

// Each switch over this enum returns for Chat and Messages and breaks for Responses, so the return
// after the switch is the Responses form. With no default label, compilers that check enum
// switches can point out a new protocol that lacks a case.
enum class Protocol { Chat, Messages, Responses };

const char* name(Protocol p) {
  switch (p) {
    case Protocol::Chat:
      return "chat";
    case Protocol::Messages:
      return "messages";
    case Protocol::Responses:
      break;
  }
  return "responses";
}

// Used in both directions: request_body takes these and received_images gives them back, so a test
// can compare the two field by field. For a remote image media_type is empty and base64 holds the
// URL.
struct SentImage {
  std::string media_type;
  std::string base64;
};

// One image part of the protocol's wire form.
json::object image_part(Protocol p, const std::string& media_type, const std::string& base64) {
  // Chat and Responses carry the type and the data in one data URL, while Messages has a field for
  // each. The base64 text goes in unchecked, which lets a test send damaged data.
  const std::string url = "data:" + media_type + ";base64," + base64;
  switch (p) {
    case Protocol::Chat:
      return {{"type", "image_url"}, {"image_url", json::object{{"url", url}}}};
    case Protocol::Messages:
      return {{"type", "image"},
              {"source", json::object{{"type", "base64"}, {"media_type", media_type},
                                      {"data", base64}}}};
    case Protocol::Responses:
      break;
  }
  // Here image_url is a plain string, where Chat wraps it in an object with a url member. The
  // differing part type tells received_images which of the two to read.
  return {{"type", "input_image"}, {"image_url", url}, {"detail", "auto"}};
}

json::object remote_part(Protocol p, const std::string& url) {
  switch (p) {
    case Protocol::Chat:
      return {{"type", "image_url"}, {"image_url", json::object{{"url", url}}}};
    case Protocol::Messages:
      return {{"type", "image"}, {"source", json::object{{"type", "url"}, {"url", url}}}};
    case Protocol::Responses:
      break;
  }
  return {{"type", "input_image"}, {"image_url", url}};
}

// The text part comes first, then the images in the given order, then the remote one if its URL is
// not empty. Tests pick received images by position, so this order must stay.
std::string request_body(Protocol p, const std::vector<SentImage>& images, bool stream = false,
                         const std::string& remote = {}) {
  json::array content;
  content.push_back(json::object{{"type", p == Protocol::Responses ? "input_text" : "text"},
                                 {"text", "What is in these pictures?"}});
  for (const SentImage& i : images) content.push_back(image_part(p, i.media_type, i.base64));
  if (!remote.empty()) content.push_back(remote_part(p, remote));
  json::object body{{"model", "vision-model"}};
  json::object message{{"role", "user"}, {"content", std::move(content)}};
  // Responses has its messages under "input" and the other two under "messages". Either way it is
  // an array of one message, which received_images reads at index 0.
  if (p == Protocol::Responses) {
    body["input"] = json::array{std::move(message)};
  } else {
    body["messages"] = json::array{std::move(message)};
  }
  // The Messages API requires max_tokens; the other two protocols do without it.
  if (p == Protocol::Messages) body["max_tokens"] = 100;
  // Left out when false. When true it is serialized without spaces as "stream":true, the exact
  // text any_answer searches for.
  if (stream) body["stream"] = true;
  return json::serialize(body);
}

std::string path(Protocol p) {
  switch (p) {
    case Protocol::Chat:
      return "/v1/chat/completions";
    case Protocol::Messages:
      return "/v1/messages";
    case Protocol::Responses:
      break;
  }
  return "/v1/responses";
}

// The images of the first message as the upstream received them, in order; remote ones as
// their URL with an empty media type.
std::vector<SentImage> received_images(Protocol p, const std::string& body) {
  // parse() throws on invalid JSON and at() on a missing member, so a malformed upstream body
  // fails the test instead of giving a shorter list.
  const json::value sent = json::parse(body);
  const json::value& message =
      p == Protocol::Responses ? sent.at("input").at(0) : sent.at("messages").at(0);
  std::vector<SentImage> out;
  for (const json::value& part : message.at("content").as_array()) {
    const std::string type(part.at("type").as_string());
    std::string url;
    if (type == "image_url") {
      url = std::string(part.at("image_url").at("url").as_string());
    } else if (type == "input_image") {
      url = std::string(part.at("image_url").as_string());
    } else if (type == "image") {
      const json::object& source = part.at("source").as_object();
      if (source.at("type") == "base64") {
        out.push_back({std::string(source.at("media_type").as_string()),
                       std::string(source.at("data").as_string())});
      } else {
        out.push_back({"", std::string(source.at("url").as_string())});
      }
      // The source object already had type and data apart, so the splitting of a data URL below
      // must not run for it.
      continue;
    } else {
      // Text parts are skipped, so index 0 in the result is the first image and not the first
      // part.
      continue;
    }
    const auto comma = url.find(',');
    if (url.starts_with("data:") && comma != std::string::npos) {
      // For "data:image/png;base64,AAAA" the semicolon is at 14, so 14 - 5 = 9 characters from
      // position 5 give "image/png". The comma is at 21, and the data starts at 22.
      out.push_back({url.substr(5, url.find(';') - 5), url.substr(comma + 1)});
    } else {
      out.push_back({"", url});
    }
  }
  return out;
}

// Any request answered with a small JSON body, a stream with an empty event stream.
FakeHandler any_answer() {
  // The answer is chosen by a plain text search in the request body, so one handler serves the
  // three protocols, streamed or not.
  return [](const RecordedRequest& r, FakeConnection& c) {
    if (r.body.find("\"stream\":true") != std::string::npos) {
      c.write(chunked_head(200, "text/event-stream"));
      c.write(chunk("data: [DONE]\n\n"));
      c.write(last_chunk());
      // Without this return the plain JSON response would be written after the finished stream on
      // the same connection.
      return;
    }
    c.write(http_response(200, "application/json",
                          R"({"id":"a1","usage":{"prompt_tokens":1,"completion_tokens":1}})"));
  };
}

QuillfenConfig image_config(const FakeHttpServer& upstream, const std::string& images_yaml,
                            const std::string& cache_yaml = {}) {
  QuillfenConfig config = config_for(upstream, nullptr);
  // The Anthropic upstream is pointed at the same fake server, so that one upstream records the
  // requests of all three protocols. The body limit is raised because base64 images easily pass
  // the default of 2 MiB that the last test checks.
  config.server_yaml = "  anthropic-upstream-url: \"" + upstream.base_url() +
                       "/v1\"\n  chat-max-body-mb: 16\n";
  // images_yaml continues the image-pipeline mapping, so its lines need their two-space indent and
  // a final newline. cache_yaml brings its own top-level key and therefore has to come last.
  config.extra_yaml = "image-pipeline:\n" + images_yaml + cache_yaml;
  return config;
}

const std::string no_ocr = "  ocr-engine: none\n";

// The caller's headers are added after the two fixed ones. The anthropic-version header goes out
// with every protocol, though it belongs to Messages alone.
HttpResult post(const QuillfenServer& server, Protocol p, const std::string& body,
                std::vector<std::string> headers = {}, bool http2 = false) {
  RequestOptions options;
  options.http2 = http2;
  options.method = "POST";
  options.headers = {"Content-Type: application/json", "anthropic-version: 2023-06-01"};
  for (auto& h : headers) options.headers.push_back(std::move(h));
  options.body = body;
  return http_request(server.url(path(p)), options);
}

// Counters begin at zero with each server process, so a scrape shows what that server did since
// its start. Keep the result when several values are to be compared with each other.
ScrapedMetrics scrape(const QuillfenServer& server) {
  return parse_exposition(http_request(server.url("/metrics")).body);
}

double images_total(const ScrapedMetrics& m, const std::string& result) {
  return m.value("quillfen_images_total", {{"result", result}});
}

// The images column of the newest history row; the rows are written by a thread of their
// own, so this waits for the first one.
std::int64_t history_images(const QuillfenServer& server) {
  // 200 tries with pauses of 50 ms wait at least 10 seconds before giving up. The -1 returned then
  // cannot be mistaken for a count of images.
  for (int i = 0; i < 200; ++i) {
    const auto r = http_request(server.url("/api/history?limit=1"));
    // Held as an array of its own: the parsed document is a temporary that is gone at the end of
    // this statement, and a reference into it would dangle.
    const json::array rows = json::parse(r.body).at("rows").as_array();
    if (!rows.empty()) return rows[0].at("images").to_number<std::int64_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// Compares band 0 with band 2 and ignores green. The margin of 60 leaves room for the colour
// changes of lossy JPEG: 200 against 150 counts as neither colour. A pixel with fewer than three
// bands throws in at().
bool red_dominant(const std::vector<double>& p) { return p.at(0) > p.at(2) + 60; }
bool blue_dominant(const std::vector<double>& p) { return p.at(2) > p.at(0) + 60; }

// Runs six rounds, three protocols each plain and streamed, with a new upstream and server every
// time so that request counts and metrics start at zero. The fixtures are the same throughout, so
// the expected sizes and counts do not depend on the protocol.
TEST(Images, PhotoScreenshotAndBitmapArriveShrunkUprightAndWithoutMetadataInEachProtocol) {
  const std::string photo = photo_jpeg(2400, 1800, 6, true);
  const std::string screenshot = alpha_png(1400, 900);
  const std::string bitmap = bitmap_bmp(300, 200);
  const std::string remote = "https://example.com/cat.png";
  // Makes sure the fixture really carries GPS data; otherwise the later check that none arrives
  // would pass without proving anything.
  ASSERT_TRUE(decode_image(photo).has_gps);
  for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(name(p)) + (stream ? " stream over HTTP/2" : ""));
      FakeHttpServer upstream(any_answer());
      QuillfenConfig config = image_config(upstream, no_ocr);
      config.log_level = "info,quillfen::images=debug";
      QuillfenServer server(config);
      const std::string body = request_body(p,
                                            {{"image/jpeg", base64_encode(photo)},
                                             {"image/png", base64_encode(screenshot)},
                                             {"image/bmp", base64_encode(bitmap)}},
                                            stream, remote);
      // The streamed requests go over HTTP/2: one code path serves both.
      auto r = post(server, p, body, {}, stream);
      ASSERT_EQ(r.status, 200) << r.body << r.error;
      ASSERT_EQ(upstream.requests().size(), 1u);
      const std::string sent_body = upstream.requests()[0].body;
      const auto sent = received_images(p, sent_body);
      // Three inline images plus the remote one, in the order request_body wrote them. The checks
      // below index up to 3, so a wrong count has to stop the test here.
      ASSERT_EQ(sent.size(), 4u);

      EXPECT_EQ(sent[0].media_type, "image/jpeg");
      const DecodedImage jpeg = decode_image(base64_decode(sent[0].base64));
      EXPECT_EQ(jpeg.loader, "VipsForeignLoadJpegBuffer");
      // Orientation 6 means a quarter turn, so the stored 2400x1800 is shown as 1800x2400. Fitting
      // the long side into 1024 gives 1800 * 1024 / 2400 = 768 for the width.
      EXPECT_EQ(jpeg.width, 768);
      EXPECT_EQ(jpeg.height, 1024);
      EXPECT_FALSE(jpeg.has_exif);
      EXPECT_FALSE(jpeg.has_gps);
      // Orientation 1 means show as stored. The pixels have been turned already, so a tag still at
      // 6 would make a viewer turn them a second time.
      EXPECT_EQ(jpeg.orientation, 1);
      EXPECT_TRUE(red_dominant(jpeg.pixel(700, 512)));  // stored top, displayed right
      EXPECT_TRUE(blue_dominant(jpeg.pixel(60, 512)));

      EXPECT_EQ(sent[1].media_type, "image/png");
      const DecodedImage png = decode_image(base64_decode(sent[1].base64));
      EXPECT_EQ(png.width, 1024);
      // 900 * 1024 / 1400 is 658.3, rounded to 658.
      EXPECT_EQ(png.height, 658);
      // Four bands are red, green, blue and alpha. The pixel read next has alpha 0, which shows
      // that the transparency was kept and not filled with a background.
      EXPECT_EQ(png.bands, 4);
      EXPECT_EQ(png.pixel(900, 300).at(3), 0);

      EXPECT_EQ(sent[2].media_type, "image/png");  // the APIs take no BMP
      const DecodedImage bmp = decode_image(base64_decode(sent[2].base64));
      EXPECT_EQ(bmp.loader, "VipsForeignLoadPngBuffer");
      // 300x200 is within the limit, so the bitmap changes its format but not its size. That is
      // why it counts as recompressed further down.
      EXPECT_EQ(bmp.width, 300);

      EXPECT_EQ(sent[3].media_type, "");
      EXPECT_EQ(sent[3].base64, remote);
      EXPECT_LT(sent_body.size(), body.size() / 2);

      const ScrapedMetrics m = scrape(server);
      // The photo and the screenshot were scaled down and the bitmap was converted. The remote
      // image has no data in the request and appears in none of these counts, nor in the history
      // row.
      EXPECT_EQ(images_total(m, "resized"), 2);
      EXPECT_EQ(images_total(m, "recompressed"), 1);
      // The sum is over the decoded image bytes, not over the base64 text, which is about a third
      // longer.
      EXPECT_EQ(m.value("quillfen_image_bytes_total", {{"stage", "in"}}),
                photo.size() + screenshot.size() + bitmap.size());
      EXPECT_LT(m.value("quillfen_image_bytes_total", {{"stage", "out"}}),
                m.value("quillfen_image_bytes_total", {{"stage", "in"}}));
      EXPECT_EQ(m.value("quillfen_image_seconds_count"), 3);
      EXPECT_EQ(history_images(server), 3);
      // The log line may arrive after the HTTP answer, so the test waits for it before it searches
      // the text collected so far.
      EXPECT_TRUE(server.process().wait_for_stdout(
          "Processed 3 image(s): " + std::to_string(photo.size() + screenshot.size() +
                                                    bitmap.size()) + " -> "))
          << server.process().stdout_text();
      // An arrow joins the size as stored and the size sent. The bitmap kept its size and is
      // listed without one.
      EXPECT_NE(server.process().stdout_text().find("2400x1800->768x1024, 1400x900->1024x658, "
                                                    "300x200, 0 secret(s) painted"),
                std::string::npos);
    }
  }
}

// The test's own OCR reads the picture before and after the server has handled it. Unlike most
// tests here it leaves ocr-engine at its default, since the server has to find the keys in the
// picture itself.
TEST(Images, KeysInAScreenshotAreUnreadableUpstreamWhileTheOtherTextReads) {
  SecretMaker maker(2026);
  const std::string key_id = maker.aws_access_key_id();
  const std::string secret = maker.aws_secret();
  const std::string terminal = terminal_png(
      1280, 800,
      {"$ cat ~/.aws/credentials", "[default]", "aws_access_key_id = " + key_id,
       "aws_secret_access_key = " + secret, "$ make deploy", "deployment finished successfully"});
  const std::string before = ocr_text(terminal);
  // If OCR could not read the key in the original, its absence afterwards would prove nothing. Ten
  // characters from the middle are compared, so a misread character elsewhere in the key does no
  // harm.
  ASSERT_NE(before.find(key_id.substr(4, 10)), std::string::npos) << before;

  FakeHttpServer upstream(any_answer());
  // The terminal is 1280 wide, so this limit keeps it at full size. Unreadable keys are then due
  // to the painting and not to a smaller picture.
  QuillfenServer server(image_config(upstream, "  max-dimension: 1280\n"));
  auto r = post(server, Protocol::Chat,
                request_body(Protocol::Chat, {{"image/png", base64_encode(terminal)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(upstream.requests().size(), 1u);
  const auto sent = received_images(Protocol::Chat, upstream.requests()[0].body);
  ASSERT_EQ(sent.size(), 1u);
  const std::string after = ocr_text(base64_decode(sent[0].base64));
  EXPECT_EQ(after.find(key_id.substr(4, 10)), std::string::npos) << after;
  EXPECT_EQ(after.find(secret.substr(0, 12)), std::string::npos) << after;
  // Text outside the secrets must survive, here and in the next check; a server that blanked the
  // whole picture would pass the two checks above.
  EXPECT_NE(after.find("deployment finished"), std::string::npos) << after;
  EXPECT_NE(after.find("credentials"), std::string::npos) << after;

  // Counted and logged like text redactions: kinds and counts, never a value.
  ASSERT_TRUE(server.process().wait_for_stdout("before forwarding")) << server.process().stdout_text();
  const std::string log = server.process().stdout_text();
  EXPECT_EQ(log.find(key_id), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  // At least one redaction for the key ID and one for the secret, summed over the labels so that
  // the names of the kinds do not matter.
  EXPECT_GE(scrape(server).sum("quillfen_redactions_total"), 2);
}

// Three equal requests go to one upstream: two to the first server and one to a second server that
// shares its cache directory. Then a server without the disk cache shows that memory alone also
// avoids the repeated work.
TEST(Images, TheSameRequestTwiceGoesUpstreamAsTheSameBytesAndIsProcessedOnce) {
  TempDir cache;
  const std::string cache_yaml =
      "cache:\n  image-hash-cache: true\n  cache-dir: \"" + cache.path().string() + "\"\n";
  const std::string body =
      request_body(Protocol::Messages, {{"image/jpeg", base64_encode(photo_jpeg(1600, 1200, 1, true))},
                                        {"image/png", base64_encode(alpha_png(1400, 900))}});
  FakeHttpServer upstream(any_answer());
  {
    // The inner block ends this server before the next one starts, so the next has nothing in
    // memory and can take hits from disk only.
    QuillfenServer server(image_config(upstream, no_ocr, cache_yaml));
    ASSERT_EQ(post(server, Protocol::Messages, body).status, 200);
    ASSERT_EQ(post(server, Protocol::Messages, body).status, 200);
    const ScrapedMetrics m = scrape(server);
    EXPECT_EQ(m.value("quillfen_image_seconds_count"), 2);  // the first request's two images
    EXPECT_EQ(m.value("quillfen_image_cache_hits_total"), 2);
    // Images are counted each time they are sent, also when they come from the cache: two requests
    // with two images make 4. Both pictures are wider than 1024, so both count as resized.
    EXPECT_EQ(images_total(m, "resized"), 4);
  }
  // A restart finds the processed images on disk.
  {
    QuillfenServer server(image_config(upstream, no_ocr, cache_yaml));
    ASSERT_EQ(post(server, Protocol::Messages, body).status, 200);
    const ScrapedMetrics m = scrape(server);
    // The new process counts from zero. No timed image work together with two hits means that both
    // images came from the directory.
    EXPECT_EQ(m.value("quillfen_image_seconds_count"), 0);
    EXPECT_EQ(m.value("quillfen_image_cache_hits_total"), 2);
  }
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].body, requests[2].body);
  // Equal bodies alone would also result from passing the request on untouched, so this makes sure
  // the images were really changed.
  EXPECT_NE(requests[0].body, body);
  const auto images_dir = cache.path() / "images";
  // Masking with perms::all drops special bits such as setgid, so the comparison sees just the
  // nine access bits: full access for the owner, none for others.
  EXPECT_EQ(std::filesystem::status(images_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(images_dir)) {
    EXPECT_EQ(entry.path().filename().string().size(), 64u);  // the hex digest alone
    ++files;
  }
  // One file for each distinct image; the second and third request added none.
  EXPECT_EQ(files, 2u);

  // Without image-hash-cache the images stay in memory only.
  TempDir memory_only;
  QuillfenServer server(image_config(upstream, no_ocr,
                                     "cache:\n  image-hash-cache: false\n  cache-dir: \"" +
                                         memory_only.path().string() + "\"\n"));
  ASSERT_EQ(post(server, Protocol::Messages, body).status, 200);
  ASSERT_EQ(post(server, Protocol::Messages, body).status, 200);
  // The second request's two images are hits although nothing is written: the images directory
  // does not even exist.
  EXPECT_EQ(scrape(server).value("quillfen_image_cache_hits_total"), 2);
  EXPECT_FALSE(std::filesystem::exists(memory_only.path() / "images"));
}

TEST(Images, DamagedImagesGoOnAsTheyCameAndAreCounted) {
  const std::string photo = photo_jpeg(800, 600, 1, false);
  // The first four entries fail: invalid base64, half a JPEG, junk behind a PNG signature, and
  // 12000 * 10000 = 120 million pixels. The animated GIF counts as unchanged and the TIFF is not
  // counted, so six images give 4 and 1 below.
  const std::vector<SentImage> images = {
      {"image/png", "iVBORw0KGgo!!not-base64"},
      {"image/jpeg", base64_encode(photo.substr(0, photo.size() / 2))},
      {"image/png", base64_encode(std::string("\x89PNG\r\n\x1A\n", 8) + std::string(300, 'x'))},
      {"image/png", base64_encode(bomb_png(12000, 10000))},
      {"image/gif", base64_encode(animated_gif(300, 200, 3))},  // animated: untouched
      {"image/tiff", base64_encode("II*\0 not processed")},    // not an allowed type
  };
  for (Protocol p : {Protocol::Chat, Protocol::Messages, Protocol::Responses}) {
    SCOPED_TRACE(name(p));
    FakeHttpServer upstream(any_answer());
    QuillfenServer server(image_config(upstream, no_ocr));
    auto r = post(server, p, request_body(p, images));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(upstream.requests().size(), 1u);
    const auto sent = received_images(p, upstream.requests()[0].body);
    // The loop below indexes both lists together, so an image dropped on the way has to stop the
    // test here.
    ASSERT_EQ(sent.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(sent[i].media_type, images[i].media_type) << i;
      EXPECT_EQ(sent[i].base64, images[i].base64) << i;
    }
    const ScrapedMetrics m = scrape(server);
    EXPECT_EQ(images_total(m, "failed"), 4);
    EXPECT_EQ(images_total(m, "unchanged"), 1);
    ASSERT_TRUE(server.process().wait_for_stdout("over the pixel limit"));
    const std::string log = server.process().stdout_text();
    // Three reasons cover four failures, because the cut JPEG and the junk behind the PNG
    // signature share "undecodable or truncated".
    for (const char* why : {"invalid base64", "undecodable or truncated", "over the pixel limit"}) {
      EXPECT_NE(log.find(std::string("Image forwarded unprocessed: ") + why), std::string::npos)
          << why;
    }
    EXPECT_EQ(log.find("iVBORw0KGgo"), std::string::npos);  // never the data
    EXPECT_NE(log.find("(request qf-"), std::string::npos);     // whose request it was
  }
}

// The photo is over the size limit and has orientation 6, so a running pipeline would certainly
// change it. An unchanged body therefore shows that the pipeline did not run.
TEST(Images, ImagesGoAsSentWhenThePipelineIsOffOrTheRequestBypassed) {
  const std::string body = request_body(
      Protocol::Messages, {{"image/jpeg", base64_encode(photo_jpeg(1600, 1200, 6, true))}});
  struct Case {
    const char* name;
    std::string images_yaml;
    bool bypass;
  };
  const Case cases[] = {
      {"switched off", "  enabled: false\n", false},
      {"bypassed", no_ocr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream(any_answer());
    QuillfenServer server(image_config(upstream, c.images_yaml));
    std::vector<std::string> headers;
    if (c.bypass) headers.push_back("x-quillfen-bypass: true");
    ASSERT_EQ(post(server, Protocol::Messages, body, headers).status, 200);
    ASSERT_EQ(upstream.requests().size(), 1u);
    // Compares the whole body, so even writing the same JSON back in another form would fail.
    EXPECT_EQ(upstream.requests()[0].body, body);
    // The sum covers every result label: the image is not even counted as unchanged.
    EXPECT_EQ(scrape(server).sum("quillfen_images_total"), 0);
  }
}

TEST(Images, ChatBodyLimitFollowsChatMaxBodyMb) {
  // 3 MiB lies between the two limits tested. Its 3,145,728 characters are a multiple of four, so
  // the base64 is valid without padding.
  const std::string big = std::string(3 * 1024 * 1024, 'A');  // valid base64, not an image
  const std::string body = request_body(Protocol::Chat, {{"image/png", big}});
  struct Case {
    const char* name;
    std::string server_yaml;
    long status;
  };
  // With the higher limit the request passes although the data is no image, since an undecodable
  // image is forwarded as it came.
  const Case cases[] = {
      {"default 2 MiB", "", 413},
      {"raised to 4 MiB", "  chat-max-body-mb: 4\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream(any_answer());
    // Uses config_for directly because image_config sets chat-max-body-mb to 16 itself, which
    // would hide the default.
    QuillfenConfig config = config_for(upstream, nullptr);
    config.server_yaml = c.server_yaml;
    config.extra_yaml = "image-pipeline:\n" + no_ocr;
    QuillfenServer server(config);
    EXPECT_EQ(post(server, Protocol::Chat, body).status, c.status);
  }
}

}  // namespace
}  // namespace quillfen::test
