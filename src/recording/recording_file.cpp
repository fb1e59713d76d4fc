/*
 * Writes a recording as a run of checksummed chunks and reads it back up to the first chunk that
 * does not hold up. A Writer is opened, which puts out the header and the device state, then takes
 * frames, and finish adds an index and a trailer pointing at it. Reader::open walks the file once,
 * keeping each frame's metadata and position; read_frame fetches the bytes later through the
 * Source. Out and In fix the field order on the two sides, so an encoder and its decoder have to
 * change together.
 */
#include "recording/recording_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#ifdef VEXIL_HAVE_ZSTD
#include <zstd.h>
#endif

namespace vx::rec {
namespace {

// One encoded Param: id, length and 18 value bytes. decode_device tests the parameter count
// against the bytes left with it.
constexpr std::size_t kParamSize = 20;
// Time, raw_info, dropped count, the four bytes of encoding, counter count and zero, then the
// length: 40 bytes ahead of the counters. write_frame derives the chunk length from it and
// read_index the chunk's start, so it must match the fields written.
constexpr std::size_t kFrameFixed = 8 + 20 + 4 + 4 + 4;
constexpr std::size_t kIndexEntry = 20;
// The count has to fit in one byte. 64 counters take 256 bytes, which with the 40 fixed ones stay
// within the 4096 that kMaxChunkPayload allows beyond the largest frame.
constexpr std::size_t kMaxCounters = 64;
constexpr int kZstdLevel = 1;  // keeps up with the camera on one core

// Eight tables: the CRC of frame chunks takes eight bytes per step, so it
// keeps up with the writer (one table, a byte per step, does not).
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // t[k][i] is the CRC step for byte i followed by k zero bytes, each table built from the one
  // before. That lets crc32 look up eight bytes independently and XOR the results.
  for (uint32_t i = 0; i < 256; ++i)
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
const CrcTables kCrc = make_crc_tables();

// Appends little-endian fields to a byte vector.
struct Out {
  std::vector<uint8_t> &v;
  void u8(uint8_t x) { v.push_back(x); }
  // The comma operator runs left to right, so the low half goes out first; the wider writers build
  // on this one and keep the order.
  void u16(uint16_t x) { u8(static_cast<uint8_t>(x)), u8(static_cast<uint8_t>(x >> 8)); }
  void u32(uint32_t x) { u16(static_cast<uint16_t>(x)), u16(static_cast<uint16_t>(x >> 16)); }
  void u64(uint64_t x) { u32(static_cast<uint32_t>(x)), u32(static_cast<uint32_t>(x >> 32)); }
  void bytes(std::span<const uint8_t> b) { v.insert(v.end(), b.begin(), b.end()); }
  void bytes(std::span<const char> b) {
    for (char c : b) u8(static_cast<uint8_t>(c));
  }
};

// Reads little-endian fields from a byte span; every read past the end fails
// the whole parse (ok() false) instead of reading out of bounds.
struct In {
  std::span<const uint8_t> b;
  std::size_t at = 0;
  bool bad = false;
  // `at` stays at or below b.size(), so the subtraction cannot wrap. `bad` is sticky: after one
  // failed read the later ones fail too, and a caller can read several fields and test ok() once.
  bool take(std::size_t n) {
    if (bad || b.size() - at < n) {
      bad = true;
      return false;
    }
    return true;
  }
  // Gives 0 when the bytes are not there, so a zero counts as data only while ok() holds. Bytes 34
  // 12 read with n = 2 give 0x1234.
  uint64_t le(std::size_t n) {
    if (!take(n)) return 0;
    uint64_t x = 0;
    for (std::size_t i = 0; i < n; ++i) x |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    at += n;
    return x;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  template <typename T>
  void fill(std::span<T> out) {
    if (!take(out.size())) return;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(b[at + i]);
    at += out.size();
  }
  // A failed parse has nothing left, so a size test against left() also rejects it, unless the
  // size asked for is 0; hence the separate ok() tests.
  std::size_t left() const { return bad ? 0 : b.size() - at; }
  bool ok() const { return !bad; }
};

uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get64(const uint8_t *p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }

// Builds the device chunk's payload in the order decode_device reads it. chip_config and
// calibration are not in it: Writer::open gives them chunks of their own.
void encode_device(const DeviceInfo &d, std::vector<uint8_t> &v) {
  Out o{v};
  o.u64(d.start_time_us);
  o.u8(d.usb_bus), o.u8(d.usb_port), o.u8(d.usb_addr), o.u8(d.usb_speed);
  o.bytes(std::span<const char>(d.product));
  o.bytes(std::span<const char>(d.ident_text));
  o.bytes(d.ident_data);
  o.bytes(d.version);
  // The count field has 16 bits. The loop below stops at the same 65535, so count and entries
  // agree even for a longer list.
  o.u16(static_cast<uint16_t>(std::min<std::size_t>(d.params.size(), 0xFFFF)));
  for (std::size_t i = 0; i < d.params.size() && i < 0xFFFF; ++i) {
    o.u8(d.params[i].id);
    o.u8(d.params[i].length);
    o.bytes(d.params[i].value);
  }
  o.u8(d.register_target);
  o.u32(d.register_base);
  o.u32(static_cast<uint32_t>(d.registers.size()));
  for (uint32_t r : d.registers) o.u32(r);
}

bool decode_device(std::span<const uint8_t> payload, DeviceInfo &d) {
  In in{payload};
  d.start_time_us = in.u64();
  d.usb_bus = in.u8(), d.usb_port = in.u8(), d.usb_addr = in.u8(), d.usb_speed = in.u8();
  in.fill(std::span<char>(d.product));
  in.fill(std::span<char>(d.ident_text));
  in.fill(std::span<uint8_t>(d.ident_data));
  in.fill(std::span<uint8_t>(d.version));
  const uint16_t nparams = in.u16();
  // Tested before the resize, so a corrupt count cannot reserve more entries than the payload
  // could hold.
  if (!in.ok() || in.left() < static_cast<std::size_t>(nparams) * kParamSize) return false;
  d.params.resize(nparams);
  for (Param &p : d.params) {
    p.id = in.u8();
    p.length = in.u8();
    in.fill(std::span<uint8_t>(p.value));
    // `length` counts the used part of the 18-byte value; a larger one would send users of the
    // parameter past the array.
    if (p.length > p.value.size()) return false;
  }
  d.register_target = in.u8();
  d.register_base = in.u32();
  const uint32_t nregs = in.u32();
  // Dividing the bytes left avoids the overflow that nregs * 4 could have in a 32-bit size_t. With
  // 10 bytes left, a count of 2 passes and 3 fails.
  if (!in.ok() || in.left() / 4 < nregs) return false;
  d.registers.resize(nregs);
  for (uint32_t &r : d.registers) r = in.u32();
  return in.ok();
}

// Owns the stdio handle and closes it, but reads through its descriptor. The size is the one found
// at opening, so data appended later is not seen.
class FileSource final : public Source {
 public:
  FileSource(std::FILE *f, uint64_t size) : f_(f), fd_(fileno(f)), size_(size) {}
  ~FileSource() override { std::fclose(f_); }
  uint64_t size() const override { return size_; }
  // Positioned reads share no file position, so several threads (the
  // replay cameras of one recording) read at once.
  bool read(uint64_t offset, std::span<uint8_t> out) const override {
    // Comparing with size_ - offset, after offset itself is checked, avoids the wrap that offset +
    // out.size() could have.
    if (offset > size_ || out.size() > size_ - offset) return false;
    std::size_t done = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `done`. A result of 0 means the file has become shorter than size_, and the read fails.
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  std::FILE *f_;
  int fd_;
  uint64_t size_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const uint8_t> b) : b_(b) {}
  uint64_t size() const override { return b_.size(); }
  bool read(uint64_t offset, std::span<uint8_t> out) const override {
    if (offset > b_.size() || out.size() > b_.size() - offset) return false;
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }

 private:
  std::span<const uint8_t> b_;
};

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // The inversion here undoes the one at the return, so crc32(b, crc32(a)) equals the CRC of a
  // followed by b. write_frame relies on this to cover two buffers.
  crc = ~crc;
  const uint8_t *p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The running CRC is folded into the first four bytes. Eight bytes later the old value is
    // shifted out entirely, so `crc` is assigned afresh below. p[0] has seven bytes after it and
    // uses table 7; p[7] has none and uses table 0.
    const uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
          kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = kCrc[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool compression_available() {
#ifdef VEXIL_HAVE_ZSTD
  return true;
#else
  return false;
#endif
}

const char *completeness_name(Completeness c) {
  switch (c) {
    case Completeness::Complete: return "complete";
    case Completeness::Truncated: return "truncated";
    case Completeness::Damaged: return "damaged";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "damaged";
}

// --- writer ---------------------------------------------------------------

struct Writer::Compressor {
#ifdef VEXIL_HAVE_ZSTD
  // One context serves all frames of a recording, which saves setting it up for each. If it could
  // not be created, pack() returns false and frames are stored raw.
  ZSTD_CCtx *ctx = ZSTD_createCCtx();
  ~Compressor() { ZSTD_freeCCtx(ctx); }
  // Compressed bytes in `out`; false when compression does not pay.
  bool pack(std::span<const uint8_t> in, std::vector<uint8_t> &out) {
    if (ctx == nullptr) return false;
    // compressBound is zstd's worst-case output size, so the call cannot run out of room; `out` is
    // cut to the real size afterwards.
    out.resize(ZSTD_compressBound(in.size()));
    const std::size_t n = ZSTD_compressCCtx(ctx, out.data(), out.size(), in.data(), in.size(), kZstdLevel);
    // Output as large as the input is refused too, so stored bytes never exceed the frame's own
    // and the chunk limit holds without another test. An empty frame also ends up raw.
    if (ZSTD_isError(n) || n >= in.size()) return false;
    out.resize(n);
    return true;
  }
#else
  bool pack(std::span<const uint8_t>, std::vector<uint8_t> &) { return false; }
#endif
};

// The constructor and destructor are defined here because unique_ptr needs the complete
// Compressor, which the header only declares.
Writer::Writer() = default;

// Without finish() the file is closed with no index or trailer; a reader still gets its whole
// chunks and reports it as truncated.
Writer::~Writer() {
  if (file_ != nullptr) std::fclose(file_);
}

// A failure is final: after a partial write the file's end no longer matches offset_, so every
// later call is refused. offset_ advances only once the bytes, and any flush asked for, have
// succeeded.
bool Writer::put(std::span<const uint8_t> bytes, bool flush) {
  if (failed_ || file_ == nullptr) return false;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  if (!written || (flush && std::fflush(file_) != 0)) {
    failed_ = true;
    return false;
  }
  offset_ += bytes.size();
  return true;
}

// An oversized payload is refused before anything is written and leaves failed_ unset, so later
// chunks can still be written. `payload` must not point into chunk_, which is cleared and refilled
// here.
bool Writer::write_chunk(uint32_t type, std::span<const uint8_t> payload) {
  if (payload.size() > (type == kChunkIndex ? kMaxIndexPayload : kMaxChunkPayload)) return false;
  chunk_.clear();
  Out o{chunk_};
  o.u32(type);
  o.u32(static_cast<uint32_t>(payload.size()));
  o.bytes(payload);
  // The CRC is computed before it is appended, so it covers type, length and payload but not
  // itself.
  o.u32(crc32(chunk_));
  return put(chunk_);
}

bool Writer::open(const std::string &path, bool compress, const DeviceInfo &device, std::string &error) {
  if (compress && !compression_available()) {
    error = "compression is not available in this build";
    return false;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    error = "cannot create " + path;
    return false;
  }
  compress_ = compress;
  if (compress_) zstd_ = std::make_unique<Compressor>();
  std::vector<uint8_t> head;
  Out o{head};
  o.bytes(kMagic);
  o.u16(kVersion);
  o.u16(compress ? kFlagCompressed : 0);
  // Padding that brings the header to kFileHeaderSize: 8 magic + 2 version + 2 flags + 4.
  o.u32(0);
  std::vector<uint8_t> payload;
  encode_device(device, payload);
  // The device chunk has to come first: scan() rejects a recording whose first chunk is of another
  // type.
  bool ok = put(head) && write_chunk(kChunkDevice, payload);
  if (ok && !device.chip_config.empty()) ok = write_chunk(kChunkChip, device.chip_config);
  for (const CalibrationFile &f : device.calibration) {
    if (!ok) break;
    payload.clear();
    Out c{payload};
    // The name's length field has 16 bits, so a longer name is cut and the same `n` is used for
    // both field and bytes. The file's data needs no length: it runs to the end of the payload.
    const std::size_t n = std::min<std::size_t>(f.name.size(), 0xFFFF);
    c.u16(static_cast<uint16_t>(n));
    c.bytes(std::span<const char>(f.name.data(), n));
    c.bytes(f.data);
    ok = write_chunk(kChunkCalibration, payload);
  }
  if (!ok) error = "cannot write " + path;
  return ok;
}

// Needs a successful open(), which creates the compressor when compress_ is set. The frame length
// is taken from `bytes`, not from meta.length, and counters beyond kMaxCounters are left out.
bool Writer::write_frame(const FrameMeta &meta, std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxFrameBytes) return false;
  const bool packed = compress_ && zstd_->pack(bytes, packed_);
  const std::span<const uint8_t> stored = packed ? std::span<const uint8_t>(packed_) : bytes;
  // The chunk's head in its own buffer; the frame bytes go out from where
  // they are, with the CRC carried over both.
  std::vector<uint8_t> &head = chunk_;
  head.clear();
  Out o{head};
  const std::size_t ncounters = std::min(meta.counters.size(), kMaxCounters);
  o.u32(kChunkFrame);
  // Two counters and 1000 stored bytes give 40 + 8 + 1000 = 1048. The 8 bytes of type and length
  // and the CRC are not counted.
  o.u32(static_cast<uint32_t>(kFrameFixed + 4 * ncounters + stored.size()));
  o.u64(meta.time_us);
  o.bytes(meta.raw_info);
  o.u32(meta.dropped_before);
  // Encoding is chosen per frame, so a recording with the compressed flag can hold raw frames as
  // well.
  o.u8(packed ? kEncodingZstd : kEncodingRaw);
  o.u8(static_cast<uint8_t>(ncounters));
  o.u16(0);
  o.u32(static_cast<uint32_t>(bytes.size()));
  for (std::size_t i = 0; i < ncounters; ++i) o.u32(meta.counters[i]);
  std::array<uint8_t, 4> crc{};
  const uint32_t c = crc32(stored, crc32(head));
  for (int i = 0; i < 4; ++i) crc[static_cast<std::size_t>(i)] = static_cast<uint8_t>(c >> (8 * i));
  // Taken before the writes move offset_: the index names the start of the chunk, not of its data.
  const uint64_t at = offset_;
  // Flushing waits for the CRC, so a chunk costs one explicit flush. The entry below is added only
  // after that, which keeps the index to frames written whole.
  if (!put(head, false) || !put(stored, false) || !put(crc, true)) return false;
  index_.push_back({at, meta.time_us, meta.fridx()});
  return true;
}

// Ends the recording whatever the outcome: the file is closed and file_ cleared, so a second call
// returns false.
bool Writer::finish(uint32_t frames_dropped) {
  if (file_ == nullptr) return false;
  std::vector<uint8_t> payload;
  Out o{payload};
  o.u32(static_cast<uint32_t>(index_.size()));
  o.u32(frames_dropped);
  for (const IndexEntry &e : index_) {
    o.u64(e.offset);
    o.u64(e.time_us);
    o.u16(e.fridx);
    o.u16(0);
  }
  const uint64_t at = offset_;
  // An index too large for its chunk is left out: the frames stay readable.
  const bool indexed = payload.size() <= kMaxIndexPayload;
  bool ok = !indexed || write_chunk(kChunkIndex, payload);
  // The trailer exists to point at the index, so it is left out along with it; such a file reads
  // as truncated with its frames intact.
  if (ok && indexed) {
    std::vector<uint8_t> trailer;
    Out t{trailer};
    t.u64(at);
    t.bytes(kTrailerMagic);
    ok = put(trailer);
  }
  // fclose stands first so that it runs even when an earlier write failed. Its result counts
  // because buffered data may fail to reach the file only then.
  ok = std::fclose(file_) == 0 && ok && !failed_;
  file_ = nullptr;
  return ok;
}

// --- reader ---------------------------------------------------------------

std::unique_ptr<Source> file_source(const std::string &path, std::string &error) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open " + path;
    return nullptr;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  // Also the way out for something that cannot seek, such as a pipe: the reader needs a known
  // size.
  if (size < 0) {
    std::fclose(f);
    error = "cannot read " + path;
    return nullptr;
  }
  return std::make_unique<FileSource>(f, static_cast<uint64_t>(size));
}

std::unique_ptr<Source> memory_source(std::span<const uint8_t> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

std::unique_ptr<Reader> Reader::open(std::unique_ptr<Source> source, std::string &error) {
  if (!source) {
    // Keeps the reason file_source has already given, so its result can be passed straight in with
    // the same error string.
    if (error.empty()) error = "no recording";
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Reader> r(new Reader());
  r->source_ = std::move(source);
  if (!r->scan(error)) return nullptr;
  return r;
}

// Returns false only when the header, the version or the device chunk is unusable. Any later
// trouble ends the walk with completeness_ and problem_ set and still returns true, keeping the
// frames found so far.
bool Reader::scan(std::string &error) {
  std::array<uint8_t, kFileHeaderSize> head{};
  if (!source_->read(0, head) || !std::equal(kMagic.begin(), kMagic.end(), head.begin())) {
    error = "not a recording (no file header)";
    return false;
  }
  version_ = static_cast<uint16_t>(head[8] | head[9] << 8);
  if (version_ != kVersion) {
    error = "recording version " + std::to_string(version_) + " is not supported";
    return false;
  }
  compressed_ = (head[10] & kFlagCompressed) != 0;

  const uint64_t size = source_->size();
  uint64_t at = kFileHeaderSize;
  valid_end_ = at;
  bool have_device = false;
  std::vector<uint8_t> buf;
  auto stop = [&](Completeness c, std::string why) {
    completeness_ = c;
    problem_ = std::move(why);
  };
  for (;;) {
    // Every chunk was whole, but a finished recording leaves the loop at its index, so reaching
    // the end here counts as truncated.
    if (at == size) {
      stop(Completeness::Truncated, "no index: the recording ends after chunk at " + std::to_string(valid_end_));
      break;
    }
    std::array<uint8_t, 8> ch{};
    // `at` never passes `size`: the header was read and each chunk is checked to fit before moving
    // on, so the subtraction cannot wrap. Even an empty chunk takes 12 bytes.
    if (size - at < kChunkOverhead || !source_->read(at, ch)) {
      stop(Completeness::Truncated, "cut short inside the chunk at " + std::to_string(at));
      break;
    }
    const uint32_t type = get32(ch.data());
    const uint32_t len = get32(ch.data() + 4);
    // The length is not yet covered by a verified CRC, so it is bounded before the buffer is sized
    // from it. An impossible length means damage; a plausible one running past the end, tested
    // next, means a cut.
    if (len > (type == kChunkIndex ? kMaxIndexPayload : kMaxChunkPayload)) {
      stop(Completeness::Damaged, "chunk at " + std::to_string(at) + " announces " + std::to_string(len) + " bytes");
      break;
    }
    if (size - at - kChunkOverhead < len) {
      stop(Completeness::Truncated, "cut short inside the chunk at " + std::to_string(at));
      break;
    }
    // The type and length are read again with the payload, because the CRC covers them too.
    buf.resize(8 + static_cast<std::size_t>(len) + 4);
    if (!source_->read(at, buf)) {
      stop(Completeness::Truncated, "cannot read the chunk at " + std::to_string(at));
      break;
    }
    const std::span<const uint8_t> whole(buf);
    if (crc32(whole.first(8 + len)) != get32(buf.data() + 8 + len)) {
      stop(Completeness::Damaged, "CRC mismatch in the chunk at " + std::to_string(at));
      break;
    }
    const std::span<const uint8_t> payload = whole.subspan(8, len);
    const uint64_t next = at + kChunkOverhead + len;
    if (!have_device) {
      if (type != kChunkDevice || !decode_device(payload, device_)) {
        error = "the device chunk is missing or damaged";
        return false;
      }
      have_device = true;
    } else if (type == kChunkFrame) {
      In in{payload};
      Frame f{};
      f.meta.time_us = in.u64();
      in.fill(std::span<uint8_t>(f.meta.raw_info));
      f.meta.dropped_before = in.u32();
      f.encoding = in.u8();
      const uint8_t ncounters = in.u8();
      in.u16();
      f.meta.length = in.u32();
      if (in.ok() && ncounters <= kMaxCounters && in.left() >= ncounters * 4u) {
        f.meta.counters.resize(ncounters);
        for (uint32_t &c : f.meta.counters) c = in.u32();
      } else {
        // Reuses the parse flag for a bad counter count, so the single test below catches it.
        in.bad = true;
      }
      f.stored = static_cast<uint32_t>(in.left());
      // For a chunk at 1000 with two counters, in.at is 40 + 8 = 48, so the data starts at 1000 +
      // 8 + 48 = 1056.
      f.data_offset = at + 8 + in.at;
      // A raw frame must have exactly its announced length. For a zstd frame the length can be
      // confirmed only when it is unpacked, in read_frame.
      const bool sane = in.ok() && f.meta.length <= kMaxFrameBytes &&
                        (f.encoding == kEncodingZstd || (f.encoding == kEncodingRaw && f.stored == f.meta.length));
      if (!sane) {
        stop(Completeness::Damaged, "malformed frame chunk at " + std::to_string(at));
        break;
      }
      frames_.push_back(std::move(f));
    } else if (type == kChunkChip) {
      device_.chip_config.assign(payload.begin(), payload.end());
    } else if (type == kChunkCalibration) {
      In in{payload};
      const uint16_t n = in.u16();
      if (!in.ok() || in.left() < n) {
        stop(Completeness::Damaged, "malformed calibration chunk at " + std::to_string(at));
        break;
      }
      CalibrationFile file;
      file.name.assign(reinterpret_cast<const char *>(payload.data()) + 2, n);
      file.data.assign(payload.begin() + 2 + n, payload.end());
      device_.calibration.push_back(std::move(file));
    } else if (type == kChunkIndex) {
      // The index chunk is whole, so it counts as valid whatever read_index finds; that call moves
      // the end past the trailer if everything matches. The walk ends here, and what follows is
      // not read as chunks.
      valid_end_ = next;
      read_index(at, payload);
      break;
    }
    // A chunk of a type not handled above also arrives here: its CRC was checked and its content
    // is skipped.
    valid_end_ = next;
    at = next;
  }
  if (!have_device) {
    error = "the device chunk is missing or damaged (" + problem_ + ")";
    return false;
  }
  return true;
}

// The index chunk at `index_at` (CRC-checked): it must match the frames
// scanned, and the trailer must follow it.
void Reader::read_index(uint64_t index_at, std::span<const uint8_t> payload) {
  const auto len = static_cast<uint64_t>(payload.size());
  In in{payload};
  const uint32_t count = in.u32();
  const uint32_t dropped = in.u32();
  // The sizes must agree exactly, so each entry has a scanned frame to compare with and no bytes
  // are left over.
  bool consistent = in.ok() && count == frames_.size() && in.left() == static_cast<std::size_t>(count) * kIndexEntry;
  for (uint32_t i = 0; consistent && i < count; ++i) {
    const uint64_t off = in.u64();
    const uint64_t t = in.u64();
    const uint16_t fridx = in.u16();
    in.u16();
    const Frame &f = frames_[i];
    // Works back from the data to the chunk's start, undoing the sum in scan(): 1056 - 8 - 40 - 4
    // * 2 = 1000.
    consistent = f.data_offset - 8 - kFrameFixed - 4 * f.meta.counters.size() == off && f.meta.time_us == t &&
                 f.meta.fridx() == fridx;
  }
  if (!consistent) {
    completeness_ = Completeness::Damaged;
    problem_ = "the index does not match the frames";
    return;
  }
  // Set as soon as the index matches, so the count is available even when the trailer turns out
  // missing or wrong.
  frames_dropped_ = dropped;
  const uint64_t trailer_at = index_at + kChunkOverhead + len;
  std::array<uint8_t, kTrailerSize> trailer{};
  if (source_->size() - trailer_at < kTrailerSize || !source_->read(trailer_at, trailer)) {
    completeness_ = Completeness::Truncated;
    problem_ = "the trailer is missing";
    return;
  }
  if (get64(trailer.data()) != index_at || !std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), trailer.begin() + 8)) {
    completeness_ = Completeness::Damaged;
    problem_ = "the trailer does not name the index";
    return;
  }
  // Bytes after the trailer are not counted and do not change the verdict.
  valid_end_ = trailer_at + kTrailerSize;
  completeness_ = Completeness::Complete;
  problem_.clear();
}

// Works on locals and the caller's buffer and changes no member, which is what lets threads share
// a Reader without a lock. On failure `out` may already have been resized or partly filled.
bool Reader::read_frame(std::size_t i, std::vector<uint8_t> &out) const {
  if (i >= frames_.size()) return false;
  const Frame &f = frames_[i];
  if (f.encoding == kEncodingRaw) {
    out.resize(f.stored);
    return source_->read(f.data_offset, out);
  }
#ifdef VEXIL_HAVE_ZSTD
  std::vector<uint8_t> packed(f.stored);
  if (!source_->read(f.data_offset, packed)) return false;
  const unsigned long long content = ZSTD_getFrameContentSize(packed.data(), packed.size());
  // zstd reports an unknown size or an error as huge values that no 32-bit length equals, so this
  // rejects them too. scan() has capped the length at kMaxFrameBytes, which bounds the resize
  // below.
  if (content != f.meta.length) return false;
  out.resize(f.meta.length);
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), packed.data(), packed.size());
  return !ZSTD_isError(n) && n == f.meta.length;
#else
  // Without zstd, scan() still lists compressed frames, but their bytes cannot be delivered.
  return false;
#endif
}

}  // namespace vx::rec
