// ReadyChunkSource: implemented beside BodyStream by body streams that can tell, without
// waiting, which bytes have already arrived. A session asks it once, before it writes the
// response head, so that the head and the first bytes go out in one write; when nothing has
// arrived the head goes out at once, alone, and is never held back to wait for the body.
#pragma once

#include <optional>
#include <string>

#include "http/message.hpp"

namespace quillfen::http {

class ReadyChunkSource {
 public:
  // The next chunk when it can be had without waiting, else std::nullopt (next() then
  // delivers it as usual, and reports a failure met on the way). Same thread as next().
  virtual std::optional<std::string> next_ready() = 0;
  // True when the whole body has arrived and been handed out, so that next() would only
  // report the end: the session can send the end of the body with the last bytes.
  virtual bool at_end() const = 0;

 protected:
  ~ReadyChunkSource() = default;
};

// The chunk of `body` that has already arrived, if the stream can tell.
inline std::optional<std::string> ready_chunk(BodyStream& body) {
  if (auto* source = dynamic_cast<ReadyChunkSource*>(&body)) return source->next_ready();
  return std::nullopt;
}

// Whether `body` is known to have nothing left but its end.
inline bool known_at_end(const BodyStream& body) {
  auto* source = dynamic_cast<const ReadyChunkSource*>(&body);
  return source != nullptr && source->at_end();
}

}  // namespace quillfen::http
