// The WARN line: total, kinds in byte order with their counts, and the log target.
#include "redaction/redaction_summary.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace quillfen::redaction {
namespace {

TEST(RedactionSummary, LogsOneWarnLineWithCountsPerKind) {
  RedactionSummary summary;
  summary.add("private-key");
  summary.add("aws-access-key-id");
  summary.add("private-key");
  EXPECT_EQ(warn_line(summary),
            "Redacted 3 secret(s) before forwarding: aws-access-key-id\u00d71, private-key\u00d72");
  test::LogCapture capture;
  log_summary(summary);
  log_summary(RedactionSummary{});  // nothing redacted: nothing logged
  ASSERT_EQ(capture.lines_of("quillfen::redaction").size(), 1u);
  EXPECT_EQ(capture.lines_of("quillfen::redaction")[0], "warning " + warn_line(summary));
}

}  // namespace
}  // namespace quillfen::redaction
