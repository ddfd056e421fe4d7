// The MLX sidecar's output as the engine reads it: the handshake (magic, length,
// "key=value" text), then frame replies ("INST" planes and logits, "ERR!" text) until
// one fails; every message and banner text is one line. The first input byte sets how many bytes each read hands over
// (0: all that is left), so that buffering is exercised at every boundary.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "engine/mlx_sidecar.h"
#include "tokenizer/parts.h"

namespace {

// What the child sent reaches the console only as one line of valid UTF-8.
void check_one_line(const std::string& text) {
  if (!tvx::tok::valid_utf8(text)) std::abort();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] == 0 ? size : data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const tvx::MlxReadSome read_some = [&rest, chunk](std::span<std::uint8_t> out) -> tvx::Result<std::size_t, int> {
    const std::size_t n = std::min({out.size(), rest.size(), chunk});
    if (n > 0) std::memcpy(out.data(), rest.data(), n);
    rest = rest.subspan(n);
    return n;
  };

  tvx::MlxReplyReader reader;
  std::uint8_t magic[8];
  if (!reader.read_exact(read_some, magic)) return 0;
  auto handshake = reader.read_handshake(read_some);
  if (!handshake) {
    check_one_line(handshake.error().message());
    return 0;
  }
  if (handshake->resolution == 0 || handshake->mask_size == 0 || handshake->mask_size > tvx::kMlxMaxMaskSize) {
    std::abort();
  }
  check_one_line(tvx::describe_mlx_sidecar(*handshake));
  for (int frame = 0; frame < 64; ++frame) {
    auto reply = reader.read_reply(read_some, handshake->mask_size);
    if (!reply) {
      check_one_line(reply.error().message());
      return 0;
    }
    const std::size_t count = reply->instance_logits.size();
    if (count == 0 || reply->presence_logits.size() != 1) std::abort();
    if (reply->grid_h != handshake->mask_size || reply->grid_w != handshake->mask_size) std::abort();
    if (reply->mask_logits.size() != count * reply->grid_h * reply->grid_w) std::abort();
    if (reply->transfer.mask_bytes != 4 * (reply->mask_logits.size() + count + 1)) std::abort();
  }
  return 0;
}
