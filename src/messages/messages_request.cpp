/*
 * Turns the raw JSON body into a checked request in which each collected text and inline image is
 * recorded by its byte position. One walk over the top-level members passes the system prompt and
 * the messages straight to the collector, which appends to the request's own lists, and only notes
 * where the model, stream and temperature values lie. Those are judged after the walk, so member
 * order does not matter and the last copy of a repeated member decides. Strings outside the
 * collected texts are listed last, since that step needs the finished text list.
 */
#include "messages/messages_request.hpp"

#include <optional>
#include <utility>

#include "types/json_span_walker.hpp"
#include "types/json_text.hpp"

namespace quillfen::messages {

using types::JsonKind;
using types::JsonSpan;
using types::JsonSpanWalker;
namespace {

// The block types whose texts are collected, as bits: a block may name more than one.
enum BlockType : unsigned {
  TextType = 1u << 0,
  ToolUseType = 1u << 1,
  ToolResultType = 1u << 2,
  DocumentType = 1u << 3,
  ImageType = 1u << 4,
};

// Matching is exact. An unknown type gives 0, which fails every mask test in the collector, so
// such a block adds nothing.
unsigned block_type_bit(std::string_view type) {
  if (type == "text") return TextType;
  if (type == "tool_use") return ToolUseType;
  if (type == "tool_result") return ToolResultType;
  if (type == "document") return DocumentType;
  if (type == "image") return ImageType;
  return 0;
}

// Finds the texts of one request and appends them to `out` in document order.
class TextCollector {
 public:
  TextCollector(const JsonSpanWalker& walker, std::vector<TextSpan>& out,
                std::vector<types::InlineImage>& images)
      : walker_(walker), out_(out), images_(images) {}

  void system(JsonSpan value) {
    // The index is SIZE_MAX, which no element of the messages array can have, so system texts stay
    // distinguishable from those of message 0.
    const Place place{"system", system_message_index};
    if (walker_.kind(value) == JsonKind::String) {
      string(value, TextSource::SystemText, place);
      return;
    }
    walker_.for_each_element(value, [&](JsonSpan block) {
      if ((block_types(block) & TextType) == 0) return;
      walker_.for_each_member(block, [&](std::string_view key, JsonSpan member) {
        if (key == "text") string(member, TextSource::SystemText, place);
      });
    });
  }

  // One element of `messages`; its role may come after its content.
  void message(JsonSpan value, std::size_t index) {
    // A skipped element still uses up its index, because the caller increments for every element.
    // message_index therefore remains the position in the client's array.
    if (walker_.kind(value) != JsonKind::Object) return;
    Place place{std::string(), index};
    contents_.clear();
    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if (key == "role" && walker_.kind(member) == JsonKind::String) {
        place.role = walker_.decoded_string(member);
      } else if (key == "content") {
        // Contents are only noted here and walked once the whole object is read, so
        // {"content":"hi","role":"user"} still yields a text with the role user. Every copy of a
        // repeated content member is kept, while the last string role applies to them all.
        contents_.push_back(member);
      }
    });
    for (const JsonSpan content : contents_) {
      if (walker_.kind(content) == JsonKind::String) {
        string(content, TextSource::MessageString, place);
      } else {
        walker_.for_each_element(content, [&](JsonSpan item) { block(item, place); });
      }
    }
  }

 private:
  struct Place {
    std::string role;
    std::size_t message_index;
  };

  // The union of the known types a block names under `type`.
  unsigned block_types(JsonSpan block) const {
    unsigned types = 0;
    walker_.for_each_member(block, [&](std::string_view key, JsonSpan value) {
      if (key == "type" && walker_.kind(value) == JsonKind::String) {
        // Bits are added, never replaced: a block with the types "text" and "tool_use" gives 1 | 2
        // = 3, and both its text and its input are collected.
        types |= block_type_bit(walker_.decoded_string(value));
      }
    });
    return types;
  }

  void block(JsonSpan value, const Place& place) {
    // The types need a pass of their own before the members are read, because the type member may
    // come after the text or source it describes.
    const unsigned types = block_types(value);
    if (types == 0) return;
    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if ((types & TextType) && key == "text") {
        string(member, TextSource::TextBlock, place);
      } else if ((types & ToolUseType) && key == "input") {
        // The whole input value becomes one raw span of whatever JSON kind it is, with no decoded
        // text. The strings inside it get no spans of their own, which keeps the spans from
        // overlapping.
        out_.push_back(TextSpan{member.offset, member.length, TextSource::ToolUseInput, place.role,
                                place.message_index, std::string()});
      } else if ((types & ToolResultType) && key == "content") {
        tool_result_content(member, place);
      } else if ((types & DocumentType) && key == "source") {
        document_source(member, place);
      } else if ((types & ImageType) && key == "source") {
        image_source(member);
      }
    });
  }

  // {"type":"base64","media_type":"image/png","data":"..."}: the last of a repeated member
  // counts, as for the upstream. URL and file sources are not inline.
  void image_source(JsonSpan value) {
    bool base64 = false;
    std::optional<JsonSpan> data;
    std::optional<JsonSpan> media_type;
    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if (key == "type") {
        base64 = walker_.kind(member) == JsonKind::String &&
                 walker_.decoded_string(member) == "base64";
      } else if (key == "data") {
        data = member;
      } else if (key == "media_type") {
        media_type = member;
      }
    });
    // All members must be seen before this check, as data may precede type. A media_type that is
    // not a string costs only the media type; the image is still listed.
    if (!base64 || !data || walker_.kind(*data) != JsonKind::String) return;
    if (media_type && walker_.kind(*media_type) != JsonKind::String) media_type.reset();
    images_.push_back(types::InlineImage{*data, media_type, false});
  }

  void tool_result_content(JsonSpan value, const Place& place) {
    if (walker_.kind(value) == JsonKind::String) {
      string(value, TextSource::ToolResultString, place);
      return;
    }
    walker_.for_each_element(value, [&](JsonSpan block) {
      const unsigned types = block_types(block);
      // The mask is 1 | 8 | 16 = 25, so a nested tool_use (2) or tool_result (4) is passed over
      // and the collector goes no deeper than one tool result.
      if ((types & (TextType | DocumentType | ImageType)) == 0) return;
      walker_.for_each_member(block, [&](std::string_view key, JsonSpan member) {
        if ((types & TextType) && key == "text") {
          string(member, TextSource::ToolResultText, place);
        } else if ((types & DocumentType) && key == "source") {
          document_source(member, place);
        } else if ((types & ImageType) && key == "source") {
          image_source(member);
        }
      });
    });
  }

  // {"type":"text","media_type":"text/plain","data":"..."}; base64, URL and file sources
  // carry no text of the client's own.
  void document_source(JsonSpan value, const Place& place) {
    bool text_source = false;
    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if (key == "type" && walker_.kind(member) == JsonKind::String) {
        // One "text" among repeated types is enough, unlike in image_source where the last type
        // decides. A source typed "text" and then "base64" still has its data collected, so a
        // secret in it is not missed.
        text_source = text_source || walker_.decoded_string(member) == "text";
      }
    });
    if (!text_source) return;
    walker_.for_each_member(value, [&](std::string_view key, JsonSpan member) {
      if (key == "data") string(member, TextSource::DocumentText, place);
    });
  }

  // A text that is not a string (a client's mistake) is left to the upstream to refuse.
  void string(JsonSpan value, TextSource source, const Place& place) {
    if (walker_.kind(value) != JsonKind::String) return;
    // Offset and length cover the value as written, quotes and escapes included, while the text is
    // decoded: "a\nb" takes 6 bytes in the body but decodes to 3 characters. Splicing must use the
    // span's length, not the text's.
    out_.push_back(TextSpan{value.offset, value.length, source, place.role, place.message_index,
                            walker_.decoded_string(value)});
  }

  // These refer to the caller's walker and lists, which must outlive the collector.
  const JsonSpanWalker& walker_;
  std::vector<TextSpan>& out_;
  std::vector<types::InlineImage>& images_;
  // Reuse is possible because messages are handled one after another and message() is never
  // entered from within itself.
  std::vector<JsonSpan> contents_;  // of the current message, reused
};

// Compares the spelling in the body. The kind test keeps the string "true" from passing for the
// literal true.
bool is_literal(const JsonSpanWalker& walker, JsonSpan value, std::string_view literal) {
  return walker.kind(value) == JsonKind::Other && walker.raw(value) == literal;
}

}  // namespace

std::string_view text_source_name(TextSource source) {
  switch (source) {
    case TextSource::SystemText:
      return "system_text";
    case TextSource::MessageString:
      return "message_string";
    case TextSource::TextBlock:
      return "text_block";
    case TextSource::ToolResultString:
      return "tool_result_string";
    case TextSource::ToolResultText:
      return "tool_result_text";
    case TextSource::DocumentText:
      return "document_text";
    case TextSource::ToolUseInput:
      return "tool_use_input";
  }
  // Reached only by a value that is none of the enumerators. Without a default label, compilers
  // can warn when a new source has no name here.
  return "unknown";
}

Result<MessagesRequest, std::string> read_messages_request(std::string body) {
  MessagesRequest request;
  request.body = std::move(body);
  // From here on the walker views request.body, which stays where it is until the return.
  auto walker = JsonSpanWalker::create(request.body);
  if (!walker) return fail("the body is not valid JSON: " + walker.error());
  const JsonSpan root = walker->root();
  if (walker->kind(root) != JsonKind::Object) {
    return fail(std::string("the body must be a JSON object"));
  }

  std::optional<JsonSpan> model;
  std::optional<JsonSpan> messages;
  std::optional<JsonSpan> stream;
  std::optional<JsonSpan> temperature;
  TextCollector collector(*walker, request.texts, request.images);
  walker->for_each_member(root, [&](std::string_view key, JsonSpan value) {
    if (key == "model") {
      model = value;
    } else if (key == "stream") {
      stream = value;
    } else if (key == "temperature") {
      temperature = value;
    } else if (key == "system") {
      collector.system(value);
    } else if (key == "messages") {
      messages = value;
      // The index restarts for each copy of messages, and the count is overwritten. With copies of
      // 3 and 1 elements, message_count ends as 1 while texts holds the texts of all four, so a
      // message_index can occur in both copies and can exceed the count.
      std::size_t index = 0;
      walker->for_each_element(value,
                               [&](JsonSpan message) { collector.message(message, index++); });
      request.message_count = index;
    }
  });

  if (model && walker->kind(*model) == JsonKind::String) {
    request.model = walker->decoded_string(*model);
  }
  // A model that is absent, not a string or empty leaves request.model empty, so this one check
  // covers all three.
  if (request.model.empty()) return fail(std::string("model: a non-empty string is required"));
  if (!messages || walker->kind(*messages) != JsonKind::Array) {
    return fail(std::string("messages: an array is required"));
  }
  // null reads as absent, as for chat completions.
  if (stream && !is_literal(*walker, *stream, "null")) {
    // Absent, null and false all leave the flag at its default of false. Anything else but true,
    // such as 1 or "true", is refused.
    if (is_literal(*walker, *stream, "true")) {
      request.stream = true;
    } else if (!is_literal(*walker, *stream, "false")) {
      return fail(std::string("stream: must be true or false"));
    }
  }
  // An absent temperature or one given as a string leaves this false without failing the request.
  request.deterministic = temperature && walker->kind(*temperature) == JsonKind::Other &&
                          types::is_json_zero(walker->raw(*temperature));
  request.unmodelled = redaction::unmodelled_strings_besides(*walker, request.texts);
  // Spans hold offsets rather than pointers into the body, so they stay valid when the request,
  // and with it the body, is moved.
  return request;
}

}  // namespace quillfen::messages
