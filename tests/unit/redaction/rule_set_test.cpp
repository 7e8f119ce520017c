// The built-in rules through the scanner: a synthetic secret of every kind in a realistic
// context comes out as "[REDACTED:<kind>]" with everything around it intact; near misses
// (placeholders, wrong checksums, hashes, code) come out unchanged.
#include "redaction/rule_set.hpp"

#include <gtest/gtest.h>

#include <set>

#include "redaction/secret_scanner.hpp"
#include "support/synthetic_secrets.hpp"

namespace quillfen::redaction {
namespace {

using test::SecretMaker;

const SecretScanner& scanner() {
  static const SecretScanner s = *SecretScanner::create({}, {});
  return s;
}

std::string redact(std::string_view text) { return scanner().replace(text, scanner().find(text)); }

std::string with_secret(std::string context, std::string_view secret) {
  const std::size_t at = context.find("%SECRET%");
  return context.replace(at, 8, secret);
}

struct Positive {
  std::string context;  // "%SECRET%" marks the secret
  std::string kind;
  std::string secret;
};

std::vector<Positive> positives() {
  SecretMaker make;
  const auto& S = SecretMaker::alnum;
  return {
      {"AWS_ACCESS_KEY_ID=%SECRET%\nAWS_REGION=eu-west-1\n", "aws-access-key-id", make.aws_access_key_id()},
      {"[default]\nregion = us-east-1\naws_secret_access_key = %SECRET%\n", "aws-secret-access-key",
       make.aws_secret()},
      {"{\"AccessKeyId\": \"ASIA...\", \"SecretAccessKey\": \"%SECRET%\"}", "aws-secret-access-key",
       make.aws_secret()},
      {"  512  git clone https://x-access-token:%SECRET%@github.com/org/repo.git", "github-token",
       make.github_classic("ghs_")},
      {"github:\n  token: %SECRET%\n", "github-token", make.github_fine_grained()},
      {"{\"access_token\": \"%SECRET%\", \"token_type\": \"bearer\"}", "github-token",
       make.github_classic("gho_")},
      {"refresh with %SECRET% before it expires", "github-token", make.github_classic("ghr_")},
      {"$ export GITLAB_TOKEN=%SECRET%", "gitlab-token", "glpat-" + make.chars(SecretMaker::base64url, 20)},
      {"[[runners]]\n  token = \"%SECRET%\"\n", "gitlab-token", "glrt-" + make.chars(SecretMaker::base64url, 20)},
      {"SLACK_BOT_TOKEN=%SECRET%\n", "slack-token", make.slack_bot()},
      {"curl -d '{\"text\":\"hi\"}' https://hooks.slack.com/services/%SECRET%", "slack-webhook-url",
       "T" + make.chars(SecretMaker::upper_base32, 10) + "/B" +
           make.chars(SecretMaker::upper_base32, 10) + "/" + make.chars(S, 24)},
      {"stripe.error.AuthenticationError: Invalid API Key provided: %SECRET%\n  at charge (pay.js:12)",
       "stripe-secret-key", "sk_live_" + make.chars(S, 24)},
      {"STRIPE_KEY=%SECRET%", "stripe-restricted-key", "rk_test_" + make.chars(S, 99)},
      {"OPENAI_API_KEY=%SECRET%\n", "openai-api-key", make.openai_project()},
      {"client = OpenAI(api_key=\"%SECRET%\")", "openai-api-key", make.openai_legacy()},
      {"ANTHROPIC_API_KEY=\"%SECRET%\"", "anthropic-api-key", make.anthropic()},
      {"$ huggingface-cli login --token %SECRET%", "huggingface-token", "hf_" + make.chars(SecretMaker::letters, 34)},
      {"GROQ_API_KEY=%SECRET%", "groq-api-key", "gsk_" + make.chars(S, 52)},
      {"XAI_API_KEY=%SECRET%", "xai-api-key", "xai-" + make.chars(S, 80)},
      {"export REPLICATE_API_TOKEN=%SECRET%", "replicate-api-token", "r8_" + make.chars(S, 37)},
      {"PPLX=%SECRET%", "perplexity-api-key", "pplx-" + make.chars(S, 48)},
      {"const firebaseConfig = {\n  apiKey: \"%SECRET%\",\n};", "google-api-key",
       "AIza" + make.chars(SecretMaker::base64url, 35)},
      {"{\"installed\":{\"client_id\":\"1.apps.googleusercontent.com\",\"client_secret\":\"%SECRET%\"}}",
       "google-oauth-client-secret", "GOCSPX-" + make.chars(SecretMaker::base64url, 28)},
      {"cat ~/.ssh/id_rsa\n%SECRET%\n$ ", "private-key", make.pem("RSA PRIVATE KEY")},
      {"%SECRET%\n", "private-key", make.pem("OPENSSH PRIVATE KEY")},
      {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n%SECRET%\n", "private-key",
       make.pem("PGP PRIVATE KEY BLOCK")},
      // Cut off before its END line: redacted to the end of its body.
      {"pasted half a key: %SECRET%", "private-key",
       "-----BEGIN EC PRIVATE KEY-----\n" + make.chars(SecretMaker::base64, 64) + "\n" +
           make.chars(SecretMaker::base64, 30)},
      {"{\"type\": \"service_account\", \"private_key\": \"%SECRET%\\n\", \"client_email\": "
       "\"svc@proj.iam.gserviceaccount.com\"}",
       "private-key", make.pem("PRIVATE KEY", "\\n")},
      {"curl -H 'Authorization: Bearer %SECRET%' https://api.internal/v1", "jwt", make.jwt()},
      {"//registry.npmjs.org/:_authToken=%SECRET%\n", "npm-token", make.npm()},
      {"[pypi]\n  username = __token__\n  password = %SECRET%\n", "pypi-token",
       "pypi-AgEIcHlwaS5vcmc" + make.chars(SecretMaker::base64url, 70)},
      {"---\n:rubygems_api_key: %SECRET%\n", "rubygems-api-key",
       "rubygems_" + make.chars(SecretMaker::lower_hex, 48)},
      {"SENDGRID_API_KEY=%SECRET%", "sendgrid-api-key",
       "SG." + make.chars(SecretMaker::base64url, 22) + "." + make.chars(SecretMaker::base64url, 43)},
      {"TWILIO_API_KEY=%SECRET%", "twilio-api-key", "SK" + make.chars(SecretMaker::lower_hex, 32)},
      {"requests.post(url, auth=(\"api\", \"%SECRET%\"))", "mailgun-api-key",
       "key-" + make.chars(SecretMaker::lower_hex, 32)},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=%SECRET%;EndpointSuffix=core.windows.net",
       "azure-storage-key", make.chars(SecretMaker::base64, 86) + "=="},
      {"Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=root;SharedAccessKey=%SECRET%",
       "azure-shared-access-key", make.chars(SecretMaker::base64, 43) + "="},
      {"AZURE_STORAGE_KEY=%SECRET%", "azure-storage-key", make.chars(SecretMaker::base64, 86) + "=="},
      {"VAULT_TOKEN=%SECRET%", "vault-token", "hvs." + make.chars(SecretMaker::base64url, 90)},
      {"doctl auth init -t %SECRET%", "digitalocean-token", "dop_v1_" + make.chars(SecretMaker::lower_hex, 64)},
      {"X-Shopify-Access-Token: %SECRET%", "shopify-token", "shpat_" + make.chars(SecretMaker::lower_hex, 32)},
      {"DATABRICKS_TOKEN=%SECRET%", "databricks-token", "dapi" + make.chars(SecretMaker::lower_hex, 32)},
      {"DATABASE_URL=postgres://app:%SECRET%@db.internal:5432/app", "url-password", "s3cr3t"},
      {"redis://:%SECRET%@cache:6379/0", "url-password", make.chars(S, 16)},
      {"password=%SECRET%", "password", "hunter2xyz!"},
      {"database:\n  host: db\n  password: \"%SECRET%\"\n", "password", make.chars(S, 16)},
      {"Traceback (most recent call last):\n  File \"app.py\", line 3, in <module>\n"
       "    connect(user=\"app\", passwd=\"%SECRET%\")\n",
       "password", make.chars(S, 12)},
      {"const char* api_key = \"%SECRET%\";", "generic-secret", make.chars(S, 32)},
      {"CLIENT_SECRET=%SECRET%\nCLIENT_ID=abc\n", "generic-secret", make.chars(S, 40)},
      {"{\"auth_token\": \"%SECRET%\"}", "generic-secret", make.chars(SecretMaker::lower_hex, 32)},
      {"spring.datasource.secret-key: %SECRET%", "generic-secret", make.chars(S, 20) + "9"},
  };
}

TEST(Rules, EachKindIsReplacedAndItsSurroundingsKept) {
  for (const auto& c : positives()) {
    const std::string text = with_secret(c.context, c.secret);
    const std::string expected = with_secret(c.context, "[REDACTED:" + c.kind + "]");
    EXPECT_EQ(redact(text), expected) << c.kind << " in: " << text;
  }
}

TEST(Rules, EveryBuiltInKindHasAPositiveSample) {
  std::set<std::string> sampled;
  for (const auto& c : positives()) sampled.insert(c.kind);
  for (const auto& kind : builtin_kinds()) EXPECT_TRUE(sampled.count(kind)) << kind;
}

// Regression: an unquoted value ran on to the full stop that ended the sentence, and the
// merged replacement took it: "Runner token: ghp_....". The characters around a secret are
// the writer's and come out as written, whatever the kind and the punctuation.
TEST(Rules, PunctuationAroundASecretIsNeverTakenWithIt) {
  SecretMaker make(7);
  const Positive secrets[] = {
      {"", "github-token", make.github_classic()},
      {"", "gitlab-token", "glpat-" + make.chars(SecretMaker::base64url, 20)},
      {"", "sendgrid-api-key",
       "SG." + make.chars(SecretMaker::alnum, 22) + "." + make.chars(SecretMaker::alnum, 43)},
      {"", "slack-token", make.slack_bot()},
      {"", "aws-access-key-id", make.aws_access_key_id()},
      {"", "openai-api-key", make.openai_project()},
      {"", "vault-token", "hvs." + make.chars(SecretMaker::alnum, 90)},
      {"", "jwt", make.jwt()},
  };
  const std::string contexts[] = {
      "Runner token: %SECRET%.",
      "token: %SECRET%.",
      "see %SECRET%.",
      "(%SECRET%)",
      "[%SECRET%]",
      "{%SECRET%}",
      "'%SECRET%'",
      "\"%SECRET%\"",
      "`%SECRET%`",
      "%SECRET%,",
      "%SECRET%;",
      "%SECRET%:",
      "token=%SECRET%...",
      "(token: %SECRET%).",
      "key: `%SECRET%`.",
      "TOKEN=%SECRET%:",
      "the token is %SECRET%.\nNext line",
      "\"token\": \"%SECRET%\",",
  };
  for (const auto& secret : secrets) {
    for (const auto& context : contexts) {
      const std::string text = with_secret(context, secret.secret);
      EXPECT_EQ(redact(text), with_secret(context, "[REDACTED:" + secret.kind + "]"))
          << secret.kind << " in: " << context;
    }
  }
  // Assignment values without quotes end where the sentence or the code around them goes on.
  const std::string password = "Zq8rT2wLp9Xk";
  const std::string assignments[] = {
      "password: %SECRET%.", "password=%SECRET%,",       "password=%SECRET%;",
      "(password=%SECRET%)", "[password=%SECRET%]",      "{password: %SECRET%}",
      "`password=%SECRET%`", "'password=%SECRET%'",      "\"password=%SECRET%\"",
      "password: %SECRET%:", "db password: %SECRET%...",
  };
  for (const auto& context : assignments) {
    EXPECT_EQ(redact(with_secret(context, password)), with_secret(context, "[REDACTED:password]"))
        << context;
  }
  // A PEM body cut off before its END line ends at its last base64 character.
  const std::string half_key =
      "-----BEGIN EC PRIVATE KEY-----\n" + make.chars(SecretMaker::base64, 64);
  EXPECT_EQ(redact("key: " + half_key + "\n\n-- \n"), "key: [REDACTED:private-key]\n\n-- \n");
  EXPECT_EQ(redact("{\"k\":\"" + half_key + "\\n\",\"x\":1}"),
            "{\"k\":\"[REDACTED:private-key]\\n\",\"x\":1}");
}

// Regression: an unquoted value holding shell-special characters was taken for code and
// passed, where the same value in quotes was replaced. Each such character, in env files and
// YAML, quoted or not.
TEST(Rules, UnquotedValuesWithShellSpecialCharactersAreJudgedLikeQuotedOnes) {
  EXPECT_EQ(redact("DB_PASSWORD: DdC~b4^y!*VKRsGtc3~Bdm9x\n"),
            "DB_PASSWORD: [REDACTED:password]\n");
  const std::string contexts[] = {
      "DB_PASSWORD: %SECRET%\n",       "DB_PASSWORD=%SECRET%\n",       "DB_PASSWORD=\"%SECRET%\"\n",
      "db:\n  password: '%SECRET%'\n", "export API_SECRET=%SECRET%\n",
  };
  for (char special : std::string_view("^!*~#$%&@+=?")) {
    for (const std::string& value :
         {"Kq7" + std::string(1, special) + "vRt2mXw9Lp", "Kq7vRt2mXw9Lp" + std::string(1, special),
          std::string(1, special) + "Kq7vRt2mXw9Lp"}) {
      for (const auto& context : contexts) {
        // "$NAME" is a variable, and "KEY==value" a comparison: neither assigns a value.
        if (value.front() == '$' || value.front() == '=') continue;
        const std::string kind =
            context.find("SECRET=") != std::string::npos ? "generic-secret" : "password";
        EXPECT_EQ(redact(with_secret(context, value)),
                  with_secret(context, "[REDACTED:" + kind + "]"))
            << "value " << value << " in " << context;
      }
    }
  }
  // In a query string "&" starts the next parameter, which stays.
  EXPECT_EQ(redact("GET /cb?token=Kq7vRt2mXw9Lp&page=2 HTTP/1.1"),
            "GET /cb?token=[REDACTED:generic-secret]&page=2 HTTP/1.1");
  EXPECT_EQ(redact("POST body: user=bob&password=Kq7vRt2mXw9Lp&remember=1"),
            "POST body: user=bob&password=[REDACTED:password]&remember=1");
}

// Regression: an unquoted value holding "&" followed later by "=" was cut at the "&" as if it
// were a query string's next parameter, and the short rest passed whole. Outside a query
// string, "&name=" belongs to the value.
TEST(Rules, AmpersandAndEqualsInsideAnAssignedValue) {
  const std::string values[] = {"Hpy&UynM51u=Udwif!BDQ0H", "a&b=c&Kq7vRt2mXw9Lp",
                                "Zx9&q=&=wLm2&Rt=8"};
  const std::string contexts[] = {"DB_PASSWORD=%SECRET%\n", "DB_PASSWORD: %SECRET%\n",
                                  "export DB_PASSWORD=%SECRET% && run\n",
                                  "  password: %SECRET%\n"};
  for (const auto& value : values) {
    for (const auto& context : contexts) {
      EXPECT_EQ(redact(with_secret(context, value)),
                with_secret(context, "[REDACTED:password]"))
          << "value " << value << " in " << context;
    }
  }
}

TEST(Rules, NearMissesStayUntouched) {
  SecretMaker make(99);
  std::string bad_checksum = make.github_classic();
  bad_checksum.back() = bad_checksum.back() == 'A' ? 'B' : 'A';
  const std::string near_misses[] = {
      "aws_access_key_id = AKIAIOSFODNN7EXAMPLE",  // the documented example key
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "a token-shaped string with a wrong checksum: " + bad_checksum,
      "ghp_" + make.chars(SecretMaker::alnum, 35),
      "commit 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b\nAuthor: Dev <dev@example.org>",
      "id: 123e4567-e89b-12d3-a456-426614174000",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  empty.txt",
      "\"integrity\": \"sha512-" + make.chars(SecretMaker::base64, 86) + "==\"",
      "password=changeme",
      "password: ${DB_PASSWORD}",
      "api_key=<your-key>",
      "token: xxxxxxxxxxxxxxxx",
      "secret=****************",
      "password = \"example-password-123\"",
      "auto token = next_token(input);",
      "if (password == \"abc12345XYZ\") {",
      "tokenizer = make_tokenizer",
      "max_tokens: 4096",
      "\"token_uri\": \"https://oauth2.googleapis.com/token\"",
      "std::string secret = std::getenv(\"APP_SECRET\");",
      "secret_key = settings.SECRET_KEY",
      "password_file: /run/secrets/db_password",
      "https://example.com:8080/path?q=1",
      "git@github.com:org/repo.git",
      "ssh://git@host:22/repo.git",
      "postgres://app:${DB_PASS}@db/x",
      "http://user:password@localhost/",
      "eyJhbGciOiJIUzI1NiJ9 is a JWT header on its own",
      "-----BEGIN CERTIFICATE-----\n" + make.chars(SecretMaker::base64, 64) +
          "\n-----END CERTIFICATE-----",
      "-----BEGIN PUBLIC KEY-----\n" + make.chars(SecretMaker::base64, 64) +
          "\n-----END PUBLIC KEY-----",
      "sk_live_abc is too short",
      "xoxb-notatoken",
      "AccountKey=short",
      "The secret: is patience.",
      "prompt_tokens=1234567890",
      // Assignments in minified or compiled JavaScript: code names, not credentials.
      "exports.managedIdentityTokenProvider = exports.k8sServiceAccountTokenProvider = void 0;",
      "ServiceAccountTokenProvider = k8sServiceAccountTokenProvider;",
      "Projects.APIKeys = api_keys_1.APIKeys;",
      "Realtime.ClientSecrets = client_secrets_1.ClientSecrets;",
      // Compact expressions: operators between code names are not a password's symbols.
      "const t=e.apiToken||n.defaultToken2,r=1;",
      "token=e?e.sessionToken2:null;",
      "auto secret = *secret_holder_v2;",
      "api_key=!hasStoredKey&&fallbackKey;",
      "token_count=n*2+1",
  };
  for (const auto& text : near_misses) EXPECT_EQ(redact(text), text);
}

}  // namespace
}  // namespace quillfen::redaction
