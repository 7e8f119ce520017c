#include "redaction/redactor.hpp"

#include <functional>
#include <utility>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "redaction/json_strings.hpp"

namespace quillfen::redaction {
namespace {

// How a scanned string spells its secrets: as plain text, or as JSON text whose strings
// escape them (tool-call arguments), where a secret's value is its escapes resolved.
enum class Spelling { Plain, JsonText };

// Finds the secrets of one string and writes its replacement; counts them into `summary`.
// With a placeholder table the placeholders are numbered and remembered there.
class RequestRewriter {
 public:
  RequestRewriter(const SecretScanner& scanner, RedactionSummary& summary,
                  PlaceholderTable* numbered)
      : scanner_(scanner), summary_(summary), numbered_(numbered) {}

  // Scans `text`; returns the replacement when it held secrets.
  std::optional<std::string> rewrite(std::string_view text, Spelling spelling = Spelling::Plain) {
    auto findings = scanner_.find(text);
    if (findings.empty()) return std::nullopt;
    for (const Finding& f : findings) summary_.add(scanner_.rules()[f.rule].kind);
    if (numbered_ == nullptr) return scanner_.replace(text, findings);
    return with_numbered_placeholders(text, findings, spelling);
  }

 private:
  std::string with_numbered_placeholders(std::string_view text,
                                         const std::vector<Finding>& findings, Spelling spelling) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const Finding& f : findings) {
      out.append(text.substr(pos, f.span.begin - pos));
      const std::string_view secret = text.substr(f.span.begin, f.span.end - f.span.begin);
      const std::string& kind = scanner_.rules()[f.rule].kind;
      out.append(spelling == Spelling::JsonText
                     ? numbered_->placeholder(kind, decode_json_string(secret))
                     : numbered_->placeholder(kind, secret));
      pos = f.span.end;
    }
    out.append(text.substr(pos));
    return out;
  }

  const SecretScanner& scanner_;
  RedactionSummary& summary_;
  PlaceholderTable* numbered_;
};

// The replacements found in one request, each with the setter that writes it into the same
// place of the request's copy. Setters are only made for strings that change.
class EditList {
 public:
  using Setter = std::function<void(types::ChatCompletionRequest&, std::string)>;

  explicit EditList(RequestRewriter& rewriter) : rewriter_(rewriter) {}

  // A string read as text: message content, tool-call arguments, a tool's description.
  template <typename Set>
  void text(std::string_view value, Set&& set, Spelling spelling = Spelling::Plain) {
    if (auto replaced = rewriter_.rewrite(value, spelling)) {
      add(std::forward<Set>(set), std::move(*replaced));
    }
  }

  // JSON text kept as written (kept members, tool parameters): each string literal in it.
  template <typename Set>
  void json(std::string_view value, Set&& set) {
    if (value.empty()) return;
    auto replaced =
        rewrite_json_strings(value, [&](std::string_view s) { return rewriter_.rewrite(s); });
    if (replaced) add(std::forward<Set>(set), std::move(*replaced));
  }

  template <typename Set>
  void kept(const types::KeptMembers& members, Set&& locate) {
    json(members.text,
         [locate = std::forward<Set>(locate)](types::ChatCompletionRequest& r, std::string text) {
           locate(r).text = std::move(text);
         });
  }

  bool empty() const { return edits_.empty(); }

  void apply_to(types::ChatCompletionRequest& request) {
    for (auto& [set, text] : edits_) set(request, std::move(text));
  }

 private:
  void add(Setter set, std::string text) { edits_.emplace_back(std::move(set), std::move(text)); }

  RequestRewriter& rewriter_;
  std::vector<std::pair<Setter, std::string>> edits_;
};

// A message's parts are reachable only as a whole: `change` edits a copy, which replaces them.
template <typename Change>
void change_part(types::ChatMessage& message, std::size_t index, Change&& change) {
  std::vector<types::ContentPart> parts = message.content.parts();
  change(parts[index]);
  message.content = types::MessageContent(std::move(parts));
}

void collect_part(EditList& edits, std::size_t m, std::size_t p, const types::ContentPart& part) {
  auto part_at = [m, p](types::ChatCompletionRequest& r, auto&& change) {
    change_part(r.messages[m], p, change);
  };
  if (const auto* text = std::get_if<types::TextPart>(&part)) {
    edits.text(text->text, [part_at](types::ChatCompletionRequest& r, std::string value) {
      part_at(r,
              [&](types::ContentPart& c) { std::get<types::TextPart>(c).text = std::move(value); });
    });
    edits.json(text->kept.text, [part_at](types::ChatCompletionRequest& r, std::string value) {
      part_at(r, [&](types::ContentPart& c) {
        std::get<types::TextPart>(c).kept.text = std::move(value);
      });
    });
    return;
  }
  if (const auto* file = std::get_if<types::FilePart>(&part)) {
    // A file's name is text the client wrote; its data (base64) and its id are never scanned.
    if (file->file.filename) {
      edits.text(*file->file.filename, [part_at](types::ChatCompletionRequest& r, std::string v) {
        part_at(r, [&](types::ContentPart& c) {
          std::get<types::FilePart>(c).file.filename = std::move(v);
        });
      });
    }
    edits.json(file->file.kept.text, [part_at](types::ChatCompletionRequest& r, std::string v) {
      part_at(r, [&](types::ContentPart& c) {
        std::get<types::FilePart>(c).file.kept.text = std::move(v);
      });
    });
    edits.json(file->kept.text, [part_at](types::ChatCompletionRequest& r, std::string v) {
      part_at(r,
              [&](types::ContentPart& c) { std::get<types::FilePart>(c).kept.text = std::move(v); });
    });
    return;
  }
  if (const auto* audio = std::get_if<types::InputAudioPart>(&part)) {
    // The audio's base64 data and its format are never scanned.
    edits.json(audio->input_audio.kept.text,
               [part_at](types::ChatCompletionRequest& r, std::string v) {
                 part_at(r, [&](types::ContentPart& c) {
                   std::get<types::InputAudioPart>(c).input_audio.kept.text = std::move(v);
                 });
               });
    edits.json(audio->kept.text, [part_at](types::ChatCompletionRequest& r, std::string v) {
      part_at(r, [&](types::ContentPart& c) {
        std::get<types::InputAudioPart>(c).kept.text = std::move(v);
      });
    });
    return;
  }
  // An image's URL is never scanned (a data URL's base64 may hold anything); what the client
  // added around it is.
  const auto& image = std::get<types::ImageUrlPart>(part);
  edits.json(image.kept.text, [part_at](types::ChatCompletionRequest& r, std::string value) {
    part_at(r, [&](types::ContentPart& c) {
      std::get<types::ImageUrlPart>(c).kept.text = std::move(value);
    });
  });
  edits.json(image.image_url.kept.text,
             [part_at](types::ChatCompletionRequest& r, std::string value) {
               part_at(r, [&](types::ContentPart& c) {
                 std::get<types::ImageUrlPart>(c).image_url.kept.text = std::move(value);
               });
             });
}

void collect_message(EditList& edits, std::size_t m, const types::ChatMessage& message) {
  using Request = types::ChatCompletionRequest;
  if (message.content.is_text()) {
    edits.text(message.content.text(), [m](Request& r, std::string value) {
      r.messages[m].content = types::MessageContent(std::move(value));
    });
  } else if (message.content.is_parts()) {  // an assistant turn that only calls tools has none
    const auto& parts = message.content.parts();
    for (std::size_t p = 0; p < parts.size(); ++p) collect_part(edits, m, p, parts[p]);
  }
  // A participant's name is free text too (a person's handle, a function's name).
  if (message.name) {
    edits.text(*message.name,
               [m](Request& r, std::string value) { r.messages[m].name = std::move(value); });
  }
  if (message.tool_calls) {
    for (std::size_t c = 0; c < message.tool_calls->size(); ++c) {
      const types::ToolCall& call = (*message.tool_calls)[c];
      auto call_at = [m, c](Request& r) -> types::ToolCall& {
        return (*r.messages[m].tool_calls)[c];
      };
      edits.text(
          call.function.arguments,
          [call_at](Request& r, std::string value) {
            call_at(r).function.arguments = std::move(value);
          },
          Spelling::JsonText);
      edits.kept(
          call.function.kept, [call_at](Request & r) -> auto& { return call_at(r).function.kept; });
      edits.kept(
          call.kept, [call_at](Request & r) -> auto& { return call_at(r).kept; });
    }
  }
  edits.kept(
      message.kept, [m](Request & r) -> auto& { return r.messages[m].kept; });
}

void collect_tool(EditList& edits, std::size_t t, const types::Tool& tool) {
  using Request = types::ChatCompletionRequest;
  auto function_at = [t](Request& r) -> types::ToolFunction& { return (*r.tools)[t].function; };
  if (tool.function.description) {
    edits.text(*tool.function.description, [function_at](Request& r, std::string value) {
      function_at(r).description = std::move(value);
    });
  }
  if (tool.function.parameters) {
    edits.json(tool.function.parameters->raw, [function_at](Request& r, std::string value) {
      function_at(r).parameters->raw = std::move(value);
    });
  }
  edits.kept(
      tool.function.kept, [function_at](Request & r) -> auto& { return function_at(r).kept; });
  edits.kept(
      tool.kept, [t](Request & r) -> auto& { return (*r.tools)[t].kept; });
}

// The stop sequences, in the form the client gave them (one string or a list).
void collect_stop(EditList& edits, const types::StopSequences& stop) {
  using Request = types::ChatCompletionRequest;
  if (const auto* one = std::get_if<std::string>(&stop)) {
    edits.text(*one, [](Request& r, std::string value) { r.stop = std::move(value); });
    return;
  }
  const auto& list = std::get<std::vector<std::string>>(stop);
  for (std::size_t s = 0; s < list.size(); ++s) {
    edits.text(list[s], [s](Request& r, std::string value) {
      std::get<std::vector<std::string>>(*r.stop)[s] = std::move(value);
    });
  }
}

// Every string a client writes freely: message texts and names, tool-call arguments, tool
// descriptions and parameter schemas, file names, stop sequences, and the members no record
// models, at every level. Ids, tool names, the model, image URLs and file and audio data are
// left as they are.
void collect(EditList& edits, const types::ChatCompletionRequest& request) {
  using Request = types::ChatCompletionRequest;
  for (std::size_t m = 0; m < request.messages.size(); ++m) {
    collect_message(edits, m, request.messages[m]);
  }
  if (request.stop) collect_stop(edits, *request.stop);
  if (request.tools) {
    for (std::size_t t = 0; t < request.tools->size(); ++t)
      collect_tool(edits, t, (*request.tools)[t]);
  }
  if (request.tool_choice) {
    if (const auto* choice = std::get_if<types::ToolChoiceObject>(&*request.tool_choice)) {
      auto choice_at = [](Request& r) -> types::ToolChoiceObject& {
        return std::get<types::ToolChoiceObject>(*r.tool_choice);
      };
      edits.kept(
          choice->function.kept, [choice_at](Request & r) -> auto& {
            return choice_at(r).function.kept;
          });
      edits.kept(
          choice->kept, [choice_at](Request & r) -> auto& { return choice_at(r).kept; });
    }
  }
  if (request.stream_options) {
    edits.kept(
        request.stream_options->kept, [](Request & r) -> auto& { return r.stream_options->kept; });
  }
  edits.kept(
      request.kept, [](Request & r) -> auto& { return r.kept; });
}

}  // namespace

Result<Redactor, std::string> Redactor::create(const config::RedactionConfig& config) {
  std::vector<Rule> extra;
  for (const auto& p : config.extra_patterns) extra.push_back(custom_rule(p.name, p.regex));
  auto scanner = SecretScanner::create(std::move(extra), config.allow);
  if (!scanner) {
    const RuleError& e = scanner.error();
    return fail(fmt::format("redaction.extra_patterns: the regex of `{}` does not compile: {}",
                            e.kind, e.message));
  }
  return Redactor(std::move(*scanner));
}

Redactor::Outcome Redactor::redact(const types::ChatCompletionRequest& request,
                                   PlaceholderTable* numbered) const {
  Outcome outcome;
  RequestRewriter rewriter(scanner_, outcome.summary, numbered);
  EditList edits(rewriter);
  collect(edits, request);
  if (edits.empty()) return outcome;
  outcome.request = request;
  edits.apply_to(*outcome.request);
  return outcome;
}

std::optional<std::string> Redactor::redact_text(std::string_view text, RedactionSummary& summary,
                                                 PlaceholderTable* numbered) const {
  RequestRewriter rewriter(scanner_, summary, numbered);
  return rewriter.rewrite(text);
}

std::optional<std::string> Redactor::redact_arguments(std::string_view arguments,
                                                      RedactionSummary& summary,
                                                      PlaceholderTable* numbered) const {
  RequestRewriter rewriter(scanner_, summary, numbered);
  return rewriter.rewrite(arguments, Spelling::JsonText);
}

std::optional<std::string> Redactor::redact_json(std::string_view json, RedactionSummary& summary,
                                                 PlaceholderTable* numbered) const {
  std::optional<std::string> whole_text;
  {
    RedactionSummary whole_summary;
    RequestRewriter whole(scanner_, whole_summary, numbered);
    if (auto replaced = whole.rewrite(json, Spelling::JsonText)) {
      boost::system::error_code ec;
      boost::json::parse(*replaced, ec);
      if (!ec) {
        for (const auto& [kind, count] : whole_summary.per_kind) summary.per_kind[kind] += count;
        whole_text = std::move(replaced);
      }
    }
  }
  // Then each literal decoded, which finds what escapes hid from the whole-text scan.
  const std::string_view text = whole_text ? std::string_view(*whole_text) : json;
  RequestRewriter rewriter(scanner_, summary, numbered);
  auto literals =
      rewrite_json_strings(text, [&](std::string_view s) { return rewriter.rewrite(s); });
  return literals ? std::move(literals) : std::move(whole_text);
}

}  // namespace quillfen::redaction
