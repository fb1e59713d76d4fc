#include "vcam/zip_writer.h"

#include <array>
#include <stdexcept>

namespace vexil::vcam {
namespace {

constexpr uint32_t kPoly = 0xEDB88320u;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr uint16_t kVersion = 20;             // 2.0: deflate, folders
constexpr uint16_t kMadeByUnix = 3 << 8;      // external attributes hold a Unix mode
constexpr uint32_t kRegularFile = 0100644;
constexpr uint32_t kSymbolicLink = 0120777;
// 2026-01-01 00:00:00 in MS-DOS form: the packages do not change with the clock.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;

const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// Product of two polynomials modulo the CRC polynomial, bit 31 the x^0 term.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// Bits in deflate order: values least significant bit first, Huffman codes
// most significant bit first.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    acc_ |= static_cast<uint64_t>(value) << used_;
    used_ += count;
    while (used_ >= 8) {
      out_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      used_ -= 8;
    }
  }
  void code(uint32_t code, int count) {
    uint32_t r = 0;
    for (int i = 0; i < count; ++i) r |= ((code >> i) & 1) << (count - 1 - i);
    bits(r, count);
  }
  std::vector<uint8_t> finish() && {
    if (used_ > 0) out_.push_back(static_cast<uint8_t>(acc_));
    return std::move(out_);
  }

 private:
  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;
  int used_ = 0;
};

}  // namespace

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  const auto& t = crc_table();
  uint32_t c = ~crc;
  for (uint8_t b : data) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t crc32_zeros(uint64_t count, uint32_t crc) {
  // Zero bytes only shift the register: multiply it by x^(8 count).
  uint32_t power = 1u << 31;      // x^0
  uint32_t square = 1u << 23;     // x^8
  for (; count > 0; count >>= 1) {
    if (count & 1) power = multiply_mod(square, power);
    square = multiply_mod(square, square);
  }
  return ~multiply_mod(power, ~crc);
}

void ZipWriter::entry(std::string_view name, uint16_t method, uint32_t crc,
                      std::span<const uint8_t> stored, uint32_t size, uint32_t unix_mode) {
  if (entries_ >= 0xFFFF) throw std::length_error("a zip archive without extensions holds 65535 entries");
  const uint32_t offset = static_cast<uint32_t>(out_.size());
  const uint16_t name_length = static_cast<uint16_t>(name.size());
  const uint32_t compressed = static_cast<uint32_t>(stored.size());

  put32(out_, 0x04034B50);
  put16(out_, kVersion);
  put16(out_, 0);  // flags
  put16(out_, method);
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  put32(out_, crc);
  put32(out_, compressed);
  put32(out_, size);
  put16(out_, name_length);
  put16(out_, 0);  // extra field
  out_.insert(out_.end(), name.begin(), name.end());
  out_.insert(out_.end(), stored.begin(), stored.end());

  put32(central_, 0x02014B50);
  put16(central_, kMadeByUnix | kVersion);
  put16(central_, kVersion);
  put16(central_, 0);
  put16(central_, method);
  put16(central_, kDosTime);
  put16(central_, kDosDate);
  put32(central_, crc);
  put32(central_, compressed);
  put32(central_, size);
  put16(central_, name_length);
  put16(central_, 0);  // extra field
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, unix_mode << 16);
  put32(central_, offset);
  central_.insert(central_.end(), name.begin(), name.end());
  ++entries_;
}

void ZipWriter::add(std::string_view name, std::span<const uint8_t> data) {
  entry(name, kStored, crc32(data), data, static_cast<uint32_t>(data.size()), kRegularFile);
}

void ZipWriter::add_link(std::string_view name, std::string_view target) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(target.data()), target.size());
  entry(name, kStored, crc32(bytes), bytes, static_cast<uint32_t>(bytes.size()), kSymbolicLink);
}

void ZipWriter::add_zeros(std::string_view name, uint32_t size) {
  // One final block of fixed codes: a literal zero, then copies of 258
  // bytes at distance 1, the rest as literals.
  BitWriter w;
  w.bits(1, 1);  // final block
  w.bits(1, 2);  // fixed Huffman codes
  uint32_t left = size;
  const auto literal_zero = [&] { w.code(0x30, 8); };
  if (left > 0) {
    literal_zero();
    --left;
  }
  for (; left >= 258; left -= 258) {
    w.code(0xC5, 8);  // length symbol 285: 258 bytes
    w.code(0, 5);     // distance symbol 0: 1 byte back
  }
  for (; left > 0; --left) literal_zero();
  w.code(0, 7);  // end of block
  const std::vector<uint8_t> stream = std::move(w).finish();
  entry(name, kDeflated, crc32_zeros(size), stream, size, kRegularFile);
}

std::vector<uint8_t> ZipWriter::finish() && {
  const uint32_t directory_at = static_cast<uint32_t>(out_.size());
  const uint32_t directory_size = static_cast<uint32_t>(central_.size());
  out_.insert(out_.end(), central_.begin(), central_.end());
  put32(out_, 0x06054B50);
  put16(out_, 0);  // this disk
  put16(out_, 0);  // disk of the directory
  put16(out_, static_cast<uint32_t>(entries_));
  put16(out_, static_cast<uint32_t>(entries_));
  put32(out_, directory_size);
  put32(out_, directory_at);
  put16(out_, 0);  // comment
  return std::move(out_);
}

}  // namespace vexil::vcam
