// The Responses event tap, fed an arbitrary event stream cut into arbitrary pieces: the stream
// passes unchanged and what the tap reports does not depend on the cuts
// (support/event_tap_check.hpp).
#include <cstddef>
#include <cstdint>

#include "responses/responses_event_tap.hpp"
#include "support/event_tap_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return quillfen::fuzz::check_event_tap<quillfen::responses::ResponsesEventTap,
                                         quillfen::responses::ResponsesUsage>(data, size);
}
