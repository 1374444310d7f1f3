#include <bit>

#include "tavrine_core/log_debouncer.hpp"

namespace tavrine_core {
namespace {

struct SipState {
  // The initial words with both keys zero.
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One compression round per message word (the "1" of SipHash-1-3).
  void absorb(std::uint64_t word) noexcept {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// Little-endian word of up to 8 bytes.
std::uint64_t load_le(const char* bytes, std::size_t count) noexcept {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < count; ++k) {
    word |= std::uint64_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
  }
  return word;
}

}  // namespace

std::uint64_t stable_hash(std::string_view bytes) noexcept {
  SipState state;
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < full; at += 8) state.absorb(load_le(bytes.data() + at, 8));
  // Last word: the remaining bytes and the length modulo 256 in the top byte.
  const std::uint64_t last = load_le(bytes.data() + full, bytes.size() - full) |
                             (static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56);
  state.absorb(last);
  // Finalisation: three rounds (the "3" of SipHash-1-3).
  state.v2 ^= 0xFF;
  state.round();
  state.round();
  state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace tavrine_core
