#include "cache/similar_question.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace quillfen::cache {
namespace {

namespace json = boost::json;

// The text of a content value (a string, or text parts: "text", "input_text"), with the
// value replaced by a marker that keeps its shape out of the context; nullopt when the
// content holds anything but text (an image asked about is not "the same question").
std::optional<std::string> take_text(json::value& content) {
  if (content.is_string()) {
    std::string text(content.get_string());
    content = "";
    return text;
  }
  if (!content.is_array()) return std::nullopt;
  std::string text;
  bool first = true;
  for (json::value& part : content.get_array()) {
    auto* object = part.if_object();
    if (object == nullptr) return std::nullopt;
    const json::value* type = object->if_contains("type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const std::string_view kind = type->get_string();
    if (kind != "text" && kind != "input_text") return std::nullopt;
    json::value* value = object->if_contains("text");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    if (!first) text += '\n';
    text += std::string_view(value->get_string());
    *value = "";
    first = false;
  }
  return text;
}

bool is_user_message(const json::value& item) {
  const auto* object = item.if_object();
  if (object == nullptr) return false;
  const json::value* role = object->if_contains("role");
  if (role == nullptr || !role->is_string() || role->get_string() != "user") return false;
  const json::value* type = object->if_contains("type");
  return type == nullptr || (type->is_string() && type->get_string() == "message");
}

// The last element of `list` when it is a user message: its content's text, taken out.
std::optional<std::string> take_last_user_text(json::value* list) {
  if (list == nullptr || !list->is_array() || list->get_array().empty()) return std::nullopt;
  json::value& last = list->get_array().back();
  if (!is_user_message(last)) return std::nullopt;
  json::value* content = last.get_object().if_contains("content");
  if (content == nullptr) return std::nullopt;
  return take_text(*content);
}

}  // namespace

std::optional<SimilarQuery> similar_query(metrics::Protocol protocol, std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  json::object& root = doc.get_object();
  std::optional<std::string> text;
  if (protocol == metrics::Protocol::Responses) {
    json::value* input = root.if_contains("input");
    if (input != nullptr && input->is_string()) {
      text = std::string(input->get_string());
      *input = "";
    } else {
      text = take_last_user_text(input);
    }
  } else {
    text = take_last_user_text(root.if_contains("messages"));
  }
  if (!text || text->empty()) return std::nullopt;
  return SimilarQuery{json::serialize(doc), std::move(*text)};
}

double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace quillfen::cache
