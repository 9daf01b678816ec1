// The protocol-buffer wire layer: varints, fields, packed repeated fields and
// the length-delimited writer. Every read is bounds-checked against the bytes
// it was given; a shortfall is a DecodeError, never a read past the end.
#include <bit>
#include <cstring>

#include "base/text.h"
#include "ommx/ommx.h"

namespace quorvel::ommx {

namespace {

// Little-endian assembly: the loop runs from the highest byte down, shifting left by 8 each time,
// so p[0] ends up least significant; bytes {0x01, 0x02} give 0x0201. The caller must have checked
// that `bytes` bytes are there.
std::uint64_t load_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

}  // namespace

// Reinterprets the stored 64 bits as a double, so it is only meaningful for a field read with wire
// type 1.
double WireField::as_f64() const { return std::bit_cast<double>(value); }

// One text per error alternative, chosen by the Overloaded visitor over the variant.
std::string DecodeError::message() const {
  return std::visit(
      Overloaded{
          [](const Truncated& e) {
            return text::fill("truncated at byte {}: {} more byte(s) were needed", {e.at, e.missing});
          },
          [](const LongVarint& e) {
            return text::fill(
                "the varint at byte {} is longer than ten bytes or overflows 64 bits, which the wire "
                "format cannot express -- this is malformed input, not a large number",
                {e.at});
          },
          [](const LengthPrefix& e) {
            return text::fill("the length prefix at byte {} is {}, which is not addressable here",
                              {e.at, e.len});
          },
          [](const GroupWireType& e) {
            return text::fill(
                "field {} at byte {} uses the deprecated group encoding (wire type 3/4), which this "
                "reader does not implement -- refused rather than skipped, because skipping it would "
                "report a partial message as a whole one",
                {e.field, e.at});
          },
          [](const UnknownWireType& e) {
            return text::fill("wire type {} at byte {} is not one the format defines", {e.wire, e.at});
          },
          [](const FieldNumberZero& e) {
            return text::fill("field number 0 at byte {} is reserved and no writer may emit it", {e.at});
          },
          [](const FieldNumberRange& e) {
            return text::fill(
                "field number {} at byte {} is above 536870911, the largest the wire format allows",
                {e.number, e.at});
          },
      },
      error);
}

// Returns the value and the number of bytes it took. For example 0xAC 0x02 gives 0x2C | (0x02 <<
// 7) = 300 in two bytes. A clear top bit ends the varint.
Decoded<std::pair<std::uint64_t, std::uint64_t>> read_varint(Bytes bytes, std::uint64_t pos) {
  const std::uint64_t size = bytes.size();
  std::uint64_t v = 0;
  // Nine groups of seven bits give bits 0..62; a tenth byte may only add bit 63.
  for (std::uint64_t k = 0; k < 9; ++k) {
    // Comparing k with size - pos, rather than pos + k with size, cannot wrap. A varint cut short
    // reports its own start and at least one missing byte.
    if (pos >= size || k >= size - pos) return DecodeError{Truncated{pos, 1}};
    const std::uint8_t b = bytes[pos + k];
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) return std::pair{v, k + 1};
  }
  // Nine continuation bytes were seen, so a tenth must exist and may only carry bit 63. A value of
  // 2 or more would either overflow or continue, and both are refused as LongVarint.
  if (9 >= size - pos) return DecodeError{Truncated{pos, 1}};
  const std::uint8_t last = bytes[pos + 9];
  if (last >= 2) return DecodeError{LongVarint{pos}};
  v |= static_cast<std::uint64_t>(last) << 63;
  return std::pair{v, std::uint64_t{10}};
}

// Reads one key and its value at cursor.pos. An empty optional means the message ended exactly at
// a field boundary. The cursor moves only on success, so after an error it still points at the
// failed field's key.
Decoded<std::optional<WireField>> read_field(Cursor& cursor) {
  const Bytes msg = cursor.message;
  const std::uint64_t size = msg.size();
  const std::uint64_t p = cursor.pos;
  if (p >= size) return std::optional<WireField>{};
  auto key = read_varint(msg, p);
  if (auto* e = std::get_if<DecodeError>(&key)) return *e;
  const auto [k, key_len] = std::get<0>(key);
  const std::uint64_t q = p + key_len;
  // The key holds the field number above the low three bits and the wire type in them; key 0x0A is
  // field 1, wire type 2.
  const std::uint64_t number = k >> 3;
  if (number == 0) return DecodeError{FieldNumberZero{p}};
  // The number is checked while still 64-bit, because a key varint can hold numbers far above what
  // the uint32 field can store.
  if (number > kMaxFieldNumber) return DecodeError{FieldNumberRange{number, p}};
  WireField f;
  f.number = static_cast<std::uint32_t>(number);
  const auto wire = static_cast<std::uint32_t>(k & 7);
  std::uint64_t end = q;
  switch (wire) {
    case 0: {
      auto v = read_varint(msg, q);
      if (auto* e = std::get_if<DecodeError>(&v)) return *e;
      f.kind = WireKind::Varint;
      f.value = std::get<0>(v).first;
      end = q + std::get<0>(v).second;
      break;
    }
    case 1:
    case 5: {
      const std::uint64_t width = wire == 1 ? 8 : 4;
      // q cannot exceed size, since the key's bytes were all read, so size - q does not wrap. With
      // 3 bytes left, a Fixed64 reports 5 missing.
      if (size - q < width) return DecodeError{Truncated{q, q + width - size}};
      f.kind = wire == 1 ? WireKind::Fixed64 : WireKind::Fixed32;
      f.value = load_le(msg.data() + q, static_cast<int>(width));
      end = q + width;
      break;
    }
    case 2: {
      auto n = read_varint(msg, q);
      if (auto* e = std::get_if<DecodeError>(&n)) return *e;
      const auto [len, len_bytes] = std::get<0>(n);
      const std::uint64_t start = q + len_bytes;
      std::uint64_t stop = 0;
      // A huge declared length could wrap start + len past 2^64; that is reported as an
      // unaddressable prefix rather than as a short message.
      if (__builtin_add_overflow(start, len, &stop)) return DecodeError{LengthPrefix{q, len}};
      if (stop > size) return DecodeError{Truncated{q, stop - size}};
      f.kind = WireKind::Bytes;
      // The payload is a subspan of the message, not a copy, so it is only usable while the
      // message bytes are.
      f.payload = msg.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
      end = stop;
      break;
    }
    case 3:
    case 4:
      return DecodeError{GroupWireType{f.number, p}};
    default:
      return DecodeError{UnknownWireType{wire, p}};
  }
  cursor.pos = end;
  return std::optional<WireField>{f};
}

// Reads fields until the message ends exactly on a field boundary; the first error discards every
// field already read.
Decoded<std::vector<WireField>> split_fields(Bytes message) {
  std::vector<WireField> fields;
  Cursor c{message};
  for (;;) {
    auto r = read_field(c);
    if (auto* e = std::get_if<DecodeError>(&r)) return *e;
    auto& f = std::get<0>(r);
    if (!f) return fields;
    fields.push_back(*f);
  }
}

Decoded<std::vector<double>> read_packed_f64(Bytes payload) {
  const std::uint64_t n = payload.size();
  // The error points at the start of the incomplete last element; 20 bytes report offset 16 with 4
  // missing.
  if (n % 8 != 0) return DecodeError{Truncated{n - n % 8, 8 - n % 8}};
  std::vector<double> out(static_cast<std::size_t>(n / 8));
  for (std::uint64_t k = 0; k < n / 8; ++k)
    out[k] = std::bit_cast<double>(load_le(payload.data() + 8 * k, 8));
  return out;
}

// Counts varints end to end and stops at the first malformed or truncated one, returning its
// error.
Decoded<std::uint64_t> count_packed_varint(Bytes payload) {
  std::uint64_t count = 0, pos = 0;
  while (pos < payload.size()) {
    auto v = read_varint(payload, pos);
    if (auto* e = std::get_if<DecodeError>(&v)) return *e;
    pos += std::get<0>(v).second;
    ++count;
  }
  return count;
}

Decoded<std::vector<std::uint64_t>> read_packed_varint(Bytes payload) {
  // Counted first, so the list is allocated once and never beyond the payload.
  auto count = count_packed_varint(payload);
  if (auto* e = std::get_if<DecodeError>(&count)) return *e;
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(std::get<0>(count)));
  std::uint64_t pos = 0;
  while (pos < payload.size()) {
    // std::get cannot meet an error here: the counting pass already decoded every varint of this
    // same payload.
    const auto [v, used] = std::get<0>(read_varint(payload, pos));
    out.push_back(v);
    pos += used;
  }
  return out;
}

// Emits seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes 0xAC 0x02, because the uint8 cast keeps only the low seven bits plus the flag.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Emits the key with wire type 2, then the byte count, then the bytes; `read_field` case 2 reads
// exactly this layout.
void write_len_field(std::vector<std::uint8_t>& out, std::uint32_t field, Bytes bytes) {
  write_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  write_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace quorvel::ommx
