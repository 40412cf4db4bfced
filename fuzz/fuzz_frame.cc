// The relay frame parser: Parse and ParseView agree on every datagram, what they accept
// encodes back to the same bytes, and the node id text parser accepts only what it can print
// back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"
#include "json_record.h"

using qv::fuzz::Fault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace frame = qv::frame;
  const std::span<const uint8_t> in(data, size);
  auto parsed = frame::Parse(in);
  frame::FrameView view;
  const bool viewed = frame::ParseView(in, view);
  if (parsed.has_value() != viewed) Fault("Parse and ParseView disagree", std::to_string(size));
  if (parsed) {
    if (frame::Encode(*parsed) != std::vector<uint8_t>(in.begin(), in.end())) {
      Fault("frame does not encode back to its bytes", std::to_string(size));
    }
    if (view.type != parsed->type || view.src != parsed->src || view.dst != parsed->dst ||
        !std::equal(view.payload.begin(), view.payload.end(), parsed->payload.begin(),
                    parsed->payload.end())) {
      Fault("ParseView reads other fields than Parse", std::to_string(size));
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = frame::ParseId(text)) {
    const std::string printed = frame::FormatId(*id);
    auto again = frame::ParseId(printed);
    if (printed.size() != 32 || !again || *again != *id) Fault("node id text", printed);
  }
  return 0;
}
