// A small protocol-buffer encoder for the OMMX tests, written from the wire
// format itself so that the reader is not tested against the library's writer.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace ommx_test {

using Buf = std::vector<std::uint8_t>;

inline void put_varint(Buf& b, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    b.push_back(byte);
  } while (v);
}

struct Msg {
  Buf b;
  Msg& key(std::uint64_t field, int wire) {
    put_varint(b, (field << 3) | static_cast<std::uint64_t>(wire));
    return *this;
  }
  Msg& varint(std::uint64_t field, std::uint64_t v) {
    key(field, 0);
    put_varint(b, v);
    return *this;
  }
  Msg& f64(std::uint64_t field, double v) {
    key(field, 1);
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    return *this;
  }
  Msg& f32(std::uint64_t field, std::uint32_t v) {
    key(field, 5);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  Msg& bytes(std::uint64_t field, const Buf& payload) {
    key(field, 2);
    put_varint(b, payload.size());
    b.insert(b.end(), payload.begin(), payload.end());
    return *this;
  }
  Msg& msg(std::uint64_t field, const Msg& m) { return bytes(field, m.b); }
  Msg& text(std::uint64_t field, const std::string& s) { return bytes(field, Buf(s.begin(), s.end())); }
  Msg& packed_ids(std::uint64_t field, const std::vector<std::uint64_t>& vs) {
    Buf p;
    for (std::uint64_t v : vs) put_varint(p, v);
    return bytes(field, p);
  }
  Msg& packed_f64(std::uint64_t field, const std::vector<double>& vs) {
    Buf p;
    for (double v : vs) {
      const auto bits = std::bit_cast<std::uint64_t>(v);
      for (int k = 0; k < 8; ++k) p.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return bytes(field, p);
  }
};

// A binary decision variable with the given id (kind 1, no bound, no name).
inline Msg binary(std::uint64_t id) { return Msg().varint(1, id).varint(2, 1); }

}  // namespace ommx_test
