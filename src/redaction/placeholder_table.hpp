// The numbered placeholders of one request's redaction (redaction.restore): each secret gets
// "[REDACTED:<kind>#<n>]", numbered from 1 in the order the secrets were first found, the same
// secret the same number wherever it appears in the request. The table remembers what each
// placeholder stands for, so that the answer to that request can have the original values
// written back before the client sees it. Lives as long as one request; not shared.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quillfen::redaction {

class PlaceholderTable {
 public:
  // The placeholder for `secret` (its text as the client meant it, escapes resolved).
  std::string placeholder(std::string_view kind, std::string_view secret);

  // The secret `placeholder` stands for; nullptr for one this request did not produce.
  const std::string* secret_for(std::string_view placeholder) const;

  // How many bytes at the end of `text` could still grow into one of the placeholders: the
  // longest suffix that is a proper prefix of one. A stream holds back only these bytes.
  std::size_t pending_prefix_length(std::string_view text) const;

  // The length of the longest placeholder; 0 for an empty table.
  std::size_t longest_placeholder() const { return longest_placeholder_; }

  bool empty() const { return secrets_.empty(); }
  std::size_t size() const { return secrets_.size(); }

 private:
  std::map<std::string, unsigned, std::less<>> numbers_;     // secret -> n
  std::map<std::string, std::string, std::less<>> secrets_;  // placeholder -> secret
  std::size_t longest_placeholder_ = 0;
};

}  // namespace quillfen::redaction
