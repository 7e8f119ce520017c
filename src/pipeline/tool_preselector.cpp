/*
 * Proposes commands by plain substring search rather than by parsing the request. select checks
 * the enabled switch, intent and confidence, and only then hands the messages to extract_commands.
 * That one is static and reads only the last user message, so earlier turns never lead to a
 * proposal.
 */
#include "pipeline/tool_preselector.hpp"

#include <string>
#include <string_view>

#include "types/unicode_case.hpp"

namespace quillfen::pipeline {
namespace {

types::LocalCommand command(std::string program, std::vector<std::string> args) {
  return types::LocalCommand{std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<types::LocalCommand> ToolPreSelector::select(
    const types::IntentClassification& classification,
    const std::vector<types::ChatMessage>& messages) const {
  if (!config_.enabled) return {};
  switch (classification.intent) {
    case types::Intent::Shell:
      return extract_commands(messages);
    case types::Intent::SimpleCode:
      // Strictly above: 0.8 itself, and NaN, do not qualify.
      if (classification.confidence > 0.8f) return extract_commands(messages);
      return {};
    default:
      return {};
  }
}

std::vector<types::LocalCommand> ToolPreSelector::extract_commands(
    const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* last_user = types::last_user_message(messages);
  if (last_user == nullptr) return {};

  // The needles below are lower case, so the text must be too. `text` may view either `lowered` or
  // `joined`; keep both alive while `has` is in use.
  const types::MessageContent lowered = types::to_lower_content(last_user->content);
  // The haystack of MessageContent::contains, joined once for all the searches below.
  std::string joined;
  const std::string_view text = lowered.text_view(joined);
  auto has = [text](std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
  };

  std::vector<types::LocalCommand> commands;
  if (has("list") || has("show") || has("what's in")) {
    // "src" wins over "test": "show src and tests" proposes only the listing of src.
    if (has("src")) {
      commands.push_back(command("ls", {"-la", "src"}));
    } else if (has("test")) {
      commands.push_back(command("ls", {"-la", "tests"}));
    }
  }
  // Independent of the listing: "list src and count the files" yields ls first, then find.
  if ((has("count") || has("how many")) && has("file")) {
    commands.push_back(command("find", {".", "-type", "f"}));
  }
  return commands;
}

}  // namespace quillfen::pipeline
