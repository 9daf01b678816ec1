// The protocol-buffer wire layer: fields, varints, packed lists and the
// length-delimited writer, with the exact error and offset of each malformed
// input.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ommx/ommx.h"
#include "rng/rng.h"

namespace {

namespace ommx = quorvel::ommx;
using Buf = std::vector<std::uint8_t>;

// The view addresses b's own storage: split payloads are later checked to point into the input
// buffer. So b must outlive every field split from it.
ommx::Bytes view(const Buf& b) { return ommx::Bytes(b.data(), b.size()); }

// Yields the decode error's text, or an empty string when r holds a value. No expected message is
// empty, so an input that wrongly decodes also fails the comparison.
template <class T>
std::string error_of(const ommx::Decoded<T>& r) {
  const auto* e = std::get_if<ommx::DecodeError>(&r);
  return e ? e->message() : "";
}

}  // namespace

// Each message names the byte where the failing item starts, not where the data ran out. In the
// short payload case, key 0x0A opens field 1 as bytes with its length 5 at byte 1. Only two
// payload bytes follow, so 3 more are needed and the offset is byte 1.
TEST(Wire, MalformedInputsGiveTheirErrorAndOffset) {
  struct Case {
    const char* name;
    Buf bytes;
    std::string message;
  };
  // Nine 0xFF bytes carry 63 one-bits. A tenth byte may add only bit 63, so it must be 0 or 1;
  // 0x02 would land on bit 64.
  const Buf ten_ff = {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
  // 0x0B is field 1 with wire type 3, and 0x14 is field 2 with wire type 4. Keys are checked whole
  // before the shift by 3. Five bytes ending 0x10 give key 2^32, which is field 2^29. The
  // seven-byte key 8 + 2^35 gives field 2^32 + 1, which cut to 32 bits would pass as field 1.
  const Case cases[] = {
      {"key without value", {0x08}, "truncated at byte 1: 1 more byte(s) were needed"},
      {"unfinished key", {0x80}, "truncated at byte 0: 1 more byte(s) were needed"},
      {"tenth byte 2", ten_ff,
       "the varint at byte 1 is longer than ten bytes or overflows 64 bits, which the wire format "
       "cannot express -- this is malformed input, not a large number"},
      {"field number 0", {0x00}, "field number 0 at byte 0 is reserved and no writer may emit it"},
      {"group start", {0x0B},
       "field 1 at byte 0 uses the deprecated group encoding (wire type 3/4), which this reader "
       "does not implement -- refused rather than skipped, because skipping it would report a "
       "partial message as a whole one"},
      {"group end after a field", {0x08, 0x01, 0x14},
       "field 2 at byte 2 uses the deprecated group encoding (wire type 3/4), which this reader "
       "does not implement -- refused rather than skipped, because skipping it would report a "
       "partial message as a whole one"},
      {"wire type 6", {0x0E}, "wire type 6 at byte 0 is not one the format defines"},
      {"wire type 7", {0x08, 0x00, 0x0F}, "wire type 7 at byte 2 is not one the format defines"},
      {"short payload", {0x0A, 0x05, 0x61, 0x62}, "truncated at byte 1: 3 more byte(s) were needed"},
      {"short fixed64", {0x09, 1, 2, 3, 4}, "truncated at byte 1: 4 more byte(s) were needed"},
      {"short fixed32", {0x0D, 1}, "truncated at byte 1: 3 more byte(s) were needed"},
      {"length prefix beyond 64 bits",
       {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "the length prefix at byte 1 is 18446744073709551615, which is not addressable here"},
      {"field number above 2^29 - 1", {0x80, 0x80, 0x80, 0x80, 0x10},
       "field number 536870912 at byte 0 is above 536870911, the largest the wire format allows"},
      {"field number aliasing 1 modulo 2^32", {0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00},
       "field number 4294967297 at byte 0 is above 536870911, the largest the wire format allows"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(ommx::split_fields(view(c.bytes))), c.message) << c.name;
}

// 0x96 0x01 decodes as 0x16 + 1 * 128 = 150.
TEST(Wire, WellFormedFields) {
  const Buf one = {0x08, 0x96, 0x01};
  auto r = ommx::split_fields(view(one));
  ASSERT_TRUE(std::holds_alternative<std::vector<ommx::WireField>>(r));
  const auto& f = std::get<0>(r);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].number, 1u);
  EXPECT_EQ(f[0].kind, ommx::WireKind::Varint);
  EXPECT_EQ(f[0].value, 150u);

  // Empty input is a message with no fields, not an error; std::get would throw if an error came
  // back.
  EXPECT_TRUE(std::get<0>(ommx::split_fields({})).empty());

  // Every kind, the largest field number, a non-minimal varint and unknown numbers.
  const Buf mixed = {0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,   // 2: fixed64 1.0
                     0x1D, 0x78, 0x56, 0x34, 0x12,         // 3: fixed32
                     0x22, 0x02, 0xAB, 0xCD,               // 4: bytes
                     0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x05,   // 536870911: varint 5
                     0xA8, 0x80, 0x00, 0x80, 0x80, 0x00};  // 5: varint 0, written long
  // Fixed64 fills bytes 0-8, fixed32 bytes 9-13 and the bytes key and length bytes 14-15, so the
  // payload starts at 16. Key F8 FF FF FF 0F is 0xFFFFFFF8, which is field 536870911 with wire
  // type 0. A8 80 00 is key 40, field 5, spelt in three bytes. Fields come back in input order
  // whatever their numbers.
  auto m = ommx::split_fields(view(mixed));
  ASSERT_TRUE(std::holds_alternative<std::vector<ommx::WireField>>(m)) << error_of(m);
  const auto& g = std::get<0>(m);
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].kind, ommx::WireKind::Fixed64);
  EXPECT_EQ(g[0].as_f64(), 1.0);
  EXPECT_EQ(g[1].kind, ommx::WireKind::Fixed32);
  EXPECT_EQ(g[1].value, 0x12345678u);
  EXPECT_EQ(g[2].kind, ommx::WireKind::Bytes);
  ASSERT_EQ(g[2].payload.size(), 2u);
  // The payload is a view into mixed, not a copy.
  EXPECT_EQ(g[2].payload.data(), mixed.data() + 16);
  EXPECT_EQ(g[3].number, 536870911u);
  EXPECT_EQ(g[3].value, 5u);
  EXPECT_EQ(g[4].number, 5u);
  EXPECT_EQ(g[4].value, 0u);
}

TEST(Wire, Varints) {
  const Buf max = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // read_varint returns the value and the count of bytes consumed, not an end offset. Reading from
  // offset 1 below yields out.size() - 1.
  auto r = ommx::read_varint(view(max), 0);
  ASSERT_TRUE((std::holds_alternative<std::pair<std::uint64_t, std::uint64_t>>(r)));
  EXPECT_EQ(std::get<0>(r).first, ~std::uint64_t{0});
  EXPECT_EQ(std::get<0>(r).second, 10u);
  // Nine continuation bytes and a final 0x00 decode to 0: a non-minimal spelling is accepted while
  // it fits in ten bytes.
  const Buf zero_tenth = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
  EXPECT_EQ(std::get<0>(ommx::read_varint(view(zero_tenth), 0)).first, 0u);
  EXPECT_EQ(error_of(ommx::read_varint(view(max), 10)), "truncated at byte 10: 1 more byte(s) were needed");

  // Written minimally and read back: 7 bits per byte.
  quorvel::Pcg32 rng(1, 2);
  for (int t = 0; t < 2000; ++t) {
    const int width = t % 65;
    // Shifting 64 random bits right by 64 - width keeps v below 2^width. Width 0 is set apart
    // because a shift by 64 is undefined.
    const std::uint64_t v = width == 0 ? 0 : (((std::uint64_t{rng.next_u32()} << 32) | rng.next_u32()) >> (64 - width));
    // The leading 0x55 shows that write_varint appends, and makes the read start at a non-zero
    // offset.
    Buf out = {0x55};
    ommx::write_varint(out, v);
    // v | 1 gives zero a bit length of 1, so it takes one byte, and (bits + 6) / 7 rounds up. 150
    // has 8 bits and takes 2 bytes; 2^64 - 1 has 64 and takes 10.
    const std::uint64_t bits = 64 - static_cast<std::uint64_t>(std::countl_zero(v | 1));
    EXPECT_EQ(out.size() - 1, (bits + 6) / 7) << v;
    auto back = ommx::read_varint(view(out), 1);
    ASSERT_EQ(std::get<0>(back).first, v);
    EXPECT_EQ(std::get<0>(back).second, out.size() - 1);
  }
}

TEST(Wire, PackedLists) {
  // Twelve bytes hold one double and four spare; the second double starts at byte 8 and lacks 4
  // bytes.
  EXPECT_EQ(error_of(ommx::read_packed_f64(view(Buf(12, 0)))), "truncated at byte 8: 4 more byte(s) were needed");
  EXPECT_TRUE(std::get<0>(ommx::read_packed_f64({})).empty());
  EXPECT_TRUE(std::get<0>(ommx::read_packed_varint({})).empty());
  const Buf doubles = {0, 0, 0, 0, 0, 0, 0xF8, 0xBF, 0, 0, 0, 0, 0, 0, 0x10, 0x40};
  EXPECT_EQ(std::get<0>(ommx::read_packed_f64(view(doubles))), (std::vector<double>{-1.5, 4.0}));
  const Buf varints = {0x01, 0x96, 0x01, 0x00, 0xFF, 0x7F};
  EXPECT_EQ(std::get<0>(ommx::read_packed_varint(view(varints))),
            (std::vector<std::uint64_t>{1, 150, 0, 16383}));
  EXPECT_EQ(std::get<0>(ommx::count_packed_varint(view(varints))), 4u);
  // 0x96 has its continuation bit set but ends the buffer, so the third varint, starting at byte
  // 2, lacks 1 byte.
  const Buf broken = {0x01, 0x02, 0x96};
  EXPECT_EQ(error_of(ommx::read_packed_varint(view(broken))), "truncated at byte 2: 1 more byte(s) were needed");
  // Counting checks each varint too, so it fails with the same message as reading.
  EXPECT_EQ(error_of(ommx::count_packed_varint(view(broken))), "truncated at byte 2: 1 more byte(s) were needed");
}

TEST(Wire, LengthDelimitedFieldsSplitBack) {
  // Field numbers straddle key sizes: 15 is the largest whose key fits one byte (15 * 8 + 2 =
  // 122), 16 needs two, and 2047 is the largest in two. Lengths 127 and 128 straddle the one-byte
  // length prefix, and 20000 needs three.
  for (std::uint32_t field : {1u, 15u, 16u, 2047u, 536870911u})
    for (std::size_t len : {0u, 1u, 127u, 128u, 20000u}) {
      Buf payload(len);
      for (std::size_t k = 0; k < len; ++k) payload[k] = static_cast<std::uint8_t>(k * 7);
      Buf out;
      ommx::write_len_field(out, field, view(payload));
      auto r = ommx::split_fields(view(out));
      ASSERT_TRUE(std::holds_alternative<std::vector<ommx::WireField>>(r)) << error_of(r);
      const auto& f = std::get<0>(r);
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].number, field);
      EXPECT_EQ(f[0].kind, ommx::WireKind::Bytes);
      EXPECT_EQ(Buf(f[0].payload.begin(), f[0].payload.end()), payload);
    }
}
