#include "responses/responses_request.hpp"

#include <optional>
#include <utility>

#include "types/json_span_walker.hpp"
#include "types/json_text.hpp"

namespace quillfen::responses {

using types::JsonKind;
using types::JsonSpan;
using types::JsonSpanWalker;
namespace {

// The item and part types whose texts are collected, as bits: one may name more than one.
enum TypeBit : unsigned {
  MessageItem = 1u << 0,
  FunctionCallItem = 1u << 1,
  FunctionCallOutputItem = 1u << 2,
  InputTextPart = 1u << 3,
  OutputTextPart = 1u << 4,
  CustomToolCallItem = 1u << 5,
  InputImagePart = 1u << 6,
};

unsigned type_bit(std::string_view type) {
  if (type == "message") return MessageItem;
  if (type == "function_call") return FunctionCallItem;
  // The outputs of custom (freeform) tools and of the local shell carry what a command printed,
  // like a function's output.
  if (type == "function_call_output" || type == "custom_tool_call_output" ||
      type == "local_shell_call_output") {
    return FunctionCallOutputItem;
  }
  if (type == "custom_tool_call") return CustomToolCallItem;
  if (type == "input_text") return InputTextPart;
  if (type == "output_text") return OutputTextPart;
  if (type == "input_image") return InputImagePart;
  return 0;
}

// Finds the texts of one request and appends them to `out` in document order.
class TextCollector {
 public:
  TextCollector(const JsonSpanWalker& walker, std::vector<TextSpan>& out,
                std::vector<types::InlineImage>& images)
      : walker_(walker), out_(out), images_(images) {}

  void instructions(JsonSpan value) {
    string(value, TextSource::Instructions, Place{"system", instructions_item_index});
  }

  void input_string(JsonSpan value) { string(value, TextSource::InputString, Place{"user", 0}); }

  // One element of `input`. Its type and role may come after the members they explain, so
  // they are read first.
  void item(JsonSpan value, std::size_t index) {
    if (walker_.kind(value) != JsonKind::Object) return;
    unsigned types = 0;
    bool typed = false;
    bool has_role = false;
    Place place{std::string(), index};
    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if (key == "type" && walker_.kind(member) == JsonKind::String) {
        typed = true;
        types |= type_bit(walker_.decoded_string(member));
      } else if (key == "role") {
        has_role = true;
        place.role = walker_.kind(member) == JsonKind::String ? walker_.decoded_string(member)
                                                              : std::string();
      }
    });
    if (!typed && has_role) types |= MessageItem;
    if ((types & MessageItem) == 0) place.role.clear();
    if ((types & (MessageItem | FunctionCallItem | FunctionCallOutputItem | CustomToolCallItem)) ==
        0) {
      return;
    }

    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if ((types & MessageItem) && key == "content") {
        message_content(member, place);
      } else if ((types & FunctionCallItem) && key == "arguments") {
        string(member, TextSource::FunctionCallArguments, place);
      } else if ((types & FunctionCallOutputItem) && key == "output") {
        function_call_output(member, place);
      } else if ((types & CustomToolCallItem) && key == "input") {
        // A freeform tool's input (a patch, say) is the model's own text: redacted, never
        // rewritten otherwise.
        string(member, TextSource::OutputText, place);
      }
    });
  }

 private:
  struct Place {
    std::string role;
    std::size_t item_index;
  };

  // The union of the known types a part names under `type`.
  unsigned part_types(JsonSpan part) const {
    unsigned types = 0;
    walker_.for_each_member(part, [&](std::string_view key, JsonSpan value) {
      if (key == "type" && walker_.kind(value) == JsonKind::String) {
        types |= type_bit(walker_.decoded_string(value));
      }
    });
    return types;
  }

  void message_content(JsonSpan value, const Place& place) {
    if (walker_.kind(value) == JsonKind::String) {
      string(value, TextSource::MessageContentString, place);
      return;
    }
    walker_.for_each_element(value, [&](JsonSpan part) {
      const unsigned types = part_types(part);
      if (types & InputImagePart) image_part(part);
      // A part that claims both is taken as the model's own words, which are never rewritten.
      const TextSource source =
          (types & OutputTextPart) ? TextSource::OutputText : TextSource::InputText;
      if ((types & (InputTextPart | OutputTextPart)) == 0) return;
      walker_.for_each_member(part, [&](std::string_view key, JsonSpan member) {
        if (key == "text") string(member, source, place);
      });
    });
  }

  void function_call_output(JsonSpan value, const Place& place) {
    if (walker_.kind(value) == JsonKind::String) {
      string(value, TextSource::FunctionCallOutput, place);
      return;
    }
    walker_.for_each_element(value, [&](JsonSpan part) {
      const unsigned types = part_types(part);
      if (types & InputImagePart) image_part(part);
      if ((types & InputTextPart) == 0) return;
      walker_.for_each_member(part, [&](std::string_view key, JsonSpan member) {
        if (key == "text") string(member, TextSource::FunctionCallOutput, place);
      });
    });
  }

  // A text that is not a string (a client's mistake) is left to the upstream to refuse.
  void string(JsonSpan value, TextSource source, const Place& place) {
    if (walker_.kind(value) != JsonKind::String) return;
    out_.push_back(TextSpan{value.offset, value.length, source, place.role, place.item_index,
                            walker_.decoded_string(value)});
  }

  // {"type":"input_image","image_url":"data:...","detail":"auto"}: the last of a repeated
  // image_url counts, as for the upstream. A file_id or a remote URL is not inline.
  void image_part(JsonSpan part) {
    std::optional<JsonSpan> url;
    walker_.for_each_member(part, [&](std::string_view key, JsonSpan member) {
      if (key == "image_url") url = member;
    });
    if (!url || walker_.kind(*url) != JsonKind::String) return;
    if (!walker_.raw(*url).starts_with("\"data:")) return;
    images_.push_back(types::InlineImage{*url, std::nullopt, true});
  }

  const JsonSpanWalker& walker_;
  std::vector<TextSpan>& out_;
  std::vector<types::InlineImage>& images_;
};

bool is_literal(const JsonSpanWalker& walker, JsonSpan value, std::string_view literal) {
  return walker.kind(value) == JsonKind::Other && walker.raw(value) == literal;
}

bool is_nonempty_string(const JsonSpanWalker& walker, JsonSpan value) {
  return walker.kind(value) == JsonKind::String && walker.raw(value).size() > 2;
}

// `conversation` is the conversation's id, or an object whose `id` names it.
bool names_a_conversation(const JsonSpanWalker& walker, JsonSpan value) {
  if (is_nonempty_string(walker, value)) return true;
  bool named = false;
  walker.for_each_member(value, [&](std::string_view key, JsonSpan member) {
    if (key == "id") named = is_nonempty_string(walker, member);
  });
  return named;
}

}  // namespace

std::string_view text_source_name(TextSource source) {
  switch (source) {
    case TextSource::Instructions:
      return "instructions";
    case TextSource::InputString:
      return "input_string";
    case TextSource::MessageContentString:
      return "message_content_string";
    case TextSource::InputText:
      return "input_text";
    case TextSource::OutputText:
      return "output_text";
    case TextSource::FunctionCallOutput:
      return "function_call_output";
    case TextSource::FunctionCallArguments:
      return "function_call_arguments";
  }
  return "unknown";
}

Result<ResponsesRequest, std::string> read_responses_request(std::string body) {
  ResponsesRequest request;
  request.body = std::move(body);
  // From here on the walker views request.body, which stays where it is until the return.
  auto walker = JsonSpanWalker::create(request.body);
  if (!walker) return fail("the body is not valid JSON: " + walker.error());
  const JsonSpan root = walker->root();
  if (walker->kind(root) != JsonKind::Object) {
    return fail(std::string("the body must be a JSON object"));
  }

  std::optional<JsonSpan> model;
  std::optional<JsonSpan> input;
  std::optional<JsonSpan> stream;
  std::optional<JsonSpan> temperature;
  std::optional<JsonSpan> previous_response_id;
  std::optional<JsonSpan> conversation;
  TextCollector collector(*walker, request.texts, request.images);
  walker->for_each_member(root, [&](std::string_view key, JsonSpan value) {
    if (key == "model") {
      model = value;
    } else if (key == "stream") {
      stream = value;
    } else if (key == "temperature") {
      temperature = value;
    } else if (key == "instructions") {
      collector.instructions(value);
    } else if (key == "input") {
      input = value;
      request.input_items = 0;
      if (walker->kind(value) == JsonKind::String) {
        collector.input_string(value);
        request.input_items = 1;
      }
      std::size_t index = 0;
      walker->for_each_element(value, [&](JsonSpan item) { collector.item(item, index++); });
      if (walker->kind(value) == JsonKind::Array) request.input_items = index;
    } else if (key == "previous_response_id") {
      previous_response_id = value;
    } else if (key == "conversation") {
      conversation = value;
    }
  });

  if (model && walker->kind(*model) == JsonKind::String) {
    request.model = walker->decoded_string(*model);
  }
  if (request.model.empty()) return fail(std::string("model: a non-empty string is required"));
  if (input && walker->kind(*input) != JsonKind::String &&
      walker->kind(*input) != JsonKind::Array) {
    return fail(std::string("input: a string or an array of items is required"));
  }
  // null reads as absent, as for chat completions.
  if (stream && !is_literal(*walker, *stream, "null")) {
    if (is_literal(*walker, *stream, "true")) {
      request.stream = true;
    } else if (!is_literal(*walker, *stream, "false")) {
      return fail(std::string("stream: must be true or false"));
    }
  }
  request.depends_on_stored_state =
      (previous_response_id && is_nonempty_string(*walker, *previous_response_id)) ||
      (conversation && names_a_conversation(*walker, *conversation));
  request.deterministic = temperature && walker->kind(*temperature) == JsonKind::Other &&
                          types::is_json_zero(walker->raw(*temperature));
  request.unmodelled = redaction::unmodelled_strings_besides(*walker, request.texts);
  return request;
}

}  // namespace quillfen::responses
