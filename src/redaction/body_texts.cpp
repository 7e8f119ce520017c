/*
 * Walks a request body's texts in document order, runs each through the optional rewrite and then
 * the redaction, and collects a splice for each one that changed. The caller's two span lists are
 * merged by offset, because the placeholder table and the summary are shared by all the calls and
 * fill up as the texts are visited. The body itself is read through a view and stays untouched
 * until the end, when the splices are applied in one go and the summary is reported.
 */
#include "redaction/body_texts.hpp"

#include <utility>

#include "types/body_splices.hpp"
#include "types/json_text.hpp"

namespace quillfen::redaction {
namespace {

std::optional<std::string> redact_string(const OutboundRedaction& redaction, TextForm form,
                                         std::string_view text, RedactionSummary& summary,
                                         PlaceholderTable* numbered) {
  return form == TextForm::JsonTextString ? redaction.redact_arguments(text, summary, numbered)
                                          : redaction.redact_text(text, summary, numbered);
}

}  // namespace

namespace {

class BodyRewriter {
 public:
  BodyRewriter(std::string_view body, const BodyTextRewrite& rewrite,
               const OutboundRedaction& redaction, PlaceholderTable* numbered,
               RedactionSummary& summary)
      : body_(body), rewrite_(rewrite), redaction_(redaction), numbered_(numbered),
        summary_(summary) {}

  void text(std::size_t index, const BodyText& span) {
    // A JSON value skips the rewrite callback, and its redacted text is spliced in raw: passing it
    // through replace_string would quote it and turn an object into a string.
    if (span.form == TextForm::JsonValue) {
      auto redacted =
          redaction_.redact_json(body_.substr(span.offset, span.length), summary_, numbered_);
      if (redacted) splices_.replace(span.offset, span.length, std::move(*redacted));
      return;
    }
    std::optional<std::string> rewritten;
    if (rewrite_) {
      rewritten = rewrite_(index, span.text);
      // An identical result is dropped here so that the text keeps its original spelling, since
      // encoding it again could change its escapes.
      if (rewritten && *rewritten == span.text) rewritten.reset();
    }
    const std::string_view text =
        rewritten ? std::string_view(*rewritten) : std::string_view(span.text);
    auto redacted = redact_string(redaction_, span.form, text, summary_, numbered_);
    // Three outcomes: neither step changed the text and its bytes stay; only the rewrite did and
    // its result is written; the redaction did and its result, already built on the rewritten
    // text, is written.
    if (!redacted && !rewritten) return;
    replace_string(span.offset, span.length, redacted ? std::string_view(*redacted) : text);
  }

  // A string only the redaction reads: decoded here, written back only when it changed. It is
  // scanned behind its member name ("db_password: <value>"), so that a value is judged as the
  // assignment it is, as in a file; the name itself is never written.
  void unmodelled(const UnmodelledString& string) {
    const types::JsonSpan span = string.value;
    const std::string_view literal = body_.substr(span.offset, span.length);
    // Drops the two quotes, so the span must cover the whole literal, at least two bytes.
    const std::string_view raw = literal.substr(1, literal.size() - 2);
    const bool escaped = raw.find('\\') != std::string_view::npos;
    const std::string decoded = escaped ? types::decode_json_string(raw) : std::string();
    const std::string_view text = escaped ? std::string_view(decoded) : raw;
    if (auto redacted = redact_behind_name(string.key, text)) {
      replace_string(span.offset, span.length, *redacted);
    }
  }

  // Counts splices, so changed unmodelled strings and JSON values are included along with the
  // prose texts.
  std::size_t changed() const { return splices_.size(); }
  std::string apply() const { return splices_.empty() ? std::string(body_) : splices_.apply(body_); }

 private:
  std::optional<std::string> redact_behind_name(std::string_view name, std::string_view text) {
    // An empty name, or one with a line break that would split the label from its value, is not
    // used as a label.
    if (!name.empty() && name.find_first_of("\n\r") == std::string_view::npos) {
      std::string labelled;
      labelled.reserve(name.size() + 2 + text.size());
      labelled.append(name).append(": ").append(text);
      auto redacted = redaction_.redact_text(labelled, summary_, numbered_);
      if (!redacted) return std::nullopt;
      // The name itself never holds a secret in practice; if it did, judge the value alone.
      if (redacted->starts_with(labelled.substr(0, name.size() + 2))) {
        // For the name "db_password" the label is 11 + 2 = 13 bytes, and what follows them is the
        // new value.
        return redacted->substr(name.size() + 2);
      }
    }
    return redaction_.redact_text(text, summary_, numbered_);
  }

  void replace_string(std::size_t offset, std::size_t length, std::string_view text) {
    std::string literal;
    literal.reserve(text.size() + 2);
    types::append_json_string(literal, text);
    splices_.replace(offset, length, std::move(literal));
  }

  std::string_view body_;
  const BodyTextRewrite& rewrite_;
  const OutboundRedaction& redaction_;
  PlaceholderTable* numbered_;
  RedactionSummary& summary_;
  types::BodySplices splices_;
};

}  // namespace

RewrittenBody rewrite_body_texts(std::string_view body, std::span<const BodyText> texts,
                                 const BodyTextRewrite& rewrite, const OutboundRedaction& redaction,
                                 PlaceholderTable* numbered,
                                 std::span<const UnmodelledString> unmodelled) {
  RewrittenBody out;
  // The rewriter adds to out.summary by reference, so the summary is complete only after the last
  // text has been visited.
  BodyRewriter rewriter(body, rewrite, redaction, numbered, out.summary);
  std::size_t next = 0;  // of `unmodelled`
  for (std::size_t index = 0; index < texts.size(); ++index) {
    // With texts at offsets 10 and 50 and unmodelled strings at 5, 30 and 70, the visits go 5, 10,
    // 30, 50, and the loop after this one takes 70.
    while (next < unmodelled.size() && unmodelled[next].value.offset < texts[index].offset) {
      rewriter.unmodelled(unmodelled[next++]);
    }
    rewriter.text(index, texts[index]);
  }
  while (next < unmodelled.size()) rewriter.unmodelled(unmodelled[next++]);
  out.changed_texts = rewriter.changed();
  out.body = rewriter.apply();
  redaction.report(out.summary);
  return out;
}

}  // namespace quillfen::redaction
