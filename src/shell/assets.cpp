#include "shell/assets.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace tarnwick::shell {
namespace {

// Output grows in steps of this size; the page's largest file decompresses in a few of them.
constexpr std::size_t output_step = 64 * 1024;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const Asset* find_asset(std::string_view path) {
  const auto assets = embedded_assets();
  const auto found = std::ranges::lower_bound(assets, path, {}, &Asset::path);
  return found != assets.end() && found->path == path ? &*found : nullptr;
}

std::string decompress(const Asset& asset) {
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return {};
  const std::uint8_t* next_in = asset.compressed.data();
  std::size_t available_in = asset.compressed.size();
  std::string out;
  for (;;) {
    const std::size_t written = out.size();
    out.resize(written + output_step);
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    std::size_t available_out = output_step;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    out.resize(written + output_step - available_out);
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A stream that ends early, fails, or has bytes after its end is not the file that was stored.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return {};
    return out;
  }
}

}  // namespace tarnwick::shell
