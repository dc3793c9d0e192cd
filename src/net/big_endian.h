// Reading and writing the 16 bytes of an address as two big-endian 64-bit
// halves, for masking and ordering.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace captcha::net {

inline std::uint64_t loadBE64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void storeBE64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace captcha::net
