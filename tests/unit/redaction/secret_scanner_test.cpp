// The scanner around the rules: overlapping finds become one replacement named by the more
// specific rule, the allow list, user patterns, and a user pattern that does not compile.
#include "redaction/secret_scanner.hpp"

#include <gtest/gtest.h>

#include "support/synthetic_secrets.hpp"

namespace quillfen::redaction {
namespace {

std::string redact(const SecretScanner& s, std::string_view text) {
  return s.replace(text, s.find(text));
}

TEST(SecretScanner, OverlappingFindsBecomeOneReplacementNamedByTheSpecificRule) {
  auto scanner = *SecretScanner::create({}, {});
  test::SecretMaker make;
  const std::string token = make.github_classic();
  // Found by the GitHub rule, the URL-password rule and the generic "token" assignment.
  EXPECT_EQ(redact(scanner, "GITHUB_TOKEN=https://u:" + token + "@github.com/x"),
            "GITHUB_TOKEN=https://u:[REDACTED:github-token]@github.com/x");
  EXPECT_EQ(redact(scanner, "token: " + token), "token: [REDACTED:github-token]");
}

TEST(SecretScanner, SeveralSecretsInOneTextAreAllReplacedInOrder) {
  auto scanner = *SecretScanner::create({}, {});
  test::SecretMaker make;
  const std::string text = "a=" + make.aws_access_key_id() + " b=" + make.npm() + " c=" +
                           make.aws_access_key_id();
  auto findings = scanner.find(text);
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(scanner.replace(text, findings),
            "a=[REDACTED:aws-access-key-id] b=[REDACTED:npm-token] c=[REDACTED:aws-access-key-id]");
}

TEST(SecretScanner, AllowListedLiteralsAreNeverRedacted) {
  test::SecretMaker make;
  const std::string test_key = make.aws_access_key_id();
  const std::string other_key = make.aws_access_key_id();
  auto scanner = *SecretScanner::create({}, {test_key, ""});
  EXPECT_EQ(redact(scanner, "id=" + test_key + " other=" + other_key),
            "id=" + test_key + " other=[REDACTED:aws-access-key-id]");
}

TEST(SecretScanner, UserPatternsReplaceTheirWholeMatchUnderTheirName) {
  auto scanner = *SecretScanner::create({custom_rule("acme-key", "ACME-[0-9]{6,}")}, {});
  EXPECT_EQ(redact(scanner, "use ACME-12345678 now, not ACME-12"),
            "use [REDACTED:acme-key] now, not ACME-12");
}

TEST(SecretScanner, AUserPatternThatDoesNotCompileIsNamed) {
  auto scanner = SecretScanner::create(
      {custom_rule("fine", "ok[0-9]+"), custom_rule("broken-one", "(unclosed")}, {});
  ASSERT_FALSE(scanner);
  EXPECT_EQ(scanner.error().kind, "broken-one");
  EXPECT_FALSE(scanner.error().message.empty());
}

TEST(SecretScanner, ASpanNeverEndsInsideAJsonEscape) {
  auto scanner = *SecretScanner::create({}, {});
  // Tool-call arguments are JSON text: the value ends before the escaped quote.
  EXPECT_EQ(redact(scanner, R"({"cmd":"export DB_PASSWORD=\"Zq8#rT2!wLp9\" && run"})"),
            R"({"cmd":"export DB_PASSWORD=\"[REDACTED:password]\" && run"})");
}

}  // namespace
}  // namespace quillfen::redaction
