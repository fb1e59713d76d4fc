// The recording file: what a camera sent, with the device state needed to
// process it again. Layout in docs/recording.md. Pure code on files and
// memory, shared by the library (which writes recordings) and the virtual
// camera (which replays them); it includes nothing of either.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx::rec {

inline constexpr std::array<uint8_t, 8> kMagic = {'V', 'X', 'R', 'E', 'C', 0x0D, 0x0A, 0x1A};
inline constexpr std::array<uint8_t, 8> kTrailerMagic = {'V', 'X', 'R', 'E', 'C', 'E', 'N', 'D'};
inline constexpr uint16_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 16;
inline constexpr std::size_t kChunkOverhead = 12;  // type, length, CRC-32
inline constexpr std::size_t kTrailerSize = 16;
// No chunk is larger: a frame holds at most 16 MiB (the parser's limit) and
// a damaged length must not make a reader reserve more.
inline constexpr uint32_t kMaxChunkPayload = (16u << 20) + 4096;
// The index of a long recording is larger: 20 bytes a frame, 53 million
// frames (three weeks at 30 frames/s).
inline constexpr uint32_t kMaxIndexPayload = 1u << 30;
inline constexpr uint32_t kMaxFrameBytes = 16u << 20;

inline constexpr uint16_t kFlagCompressed = 0x0001;  // frame chunks are zstd-compressed

constexpr uint32_t chunk_type(const char (&t)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}
inline constexpr uint32_t kChunkDevice = chunk_type("DEVC");
inline constexpr uint32_t kChunkChip = chunk_type("CHIP");
inline constexpr uint32_t kChunkCalibration = chunk_type("CALF");
inline constexpr uint32_t kChunkFrame = chunk_type("FRAM");
inline constexpr uint32_t kChunkIndex = chunk_type("INDX");

inline constexpr uint8_t kEncodingRaw = 0;
inline constexpr uint8_t kEncodingZstd = 1;

// CRC-32 (IEEE 802.3, reflected, as zip and PNG use it), continued from `crc`.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// Whether this build can write and read compressed frame chunks.
bool compression_available();

struct Param {
  uint8_t id = 0;
  uint8_t length = 0;
  std::array<uint8_t, 18> value{};
};

struct CalibrationFile {
  std::string name;
  std::vector<uint8_t> data;
};

// The device as it was when the recording began.
struct DeviceInfo {
  uint64_t start_time_us = 0;  // wall clock, microseconds since 1970 (UTC)
  uint8_t usb_bus = 0, usb_port = 0, usb_addr = 0, usb_speed = 0;
  std::array<char, 32> product{};
  std::array<char, 32> ident_text{};
  std::array<uint8_t, 32> ident_data{};
  std::array<uint8_t, 8> version{};
  std::vector<Param> params;           // as the camera reported them
  uint8_t register_target = 1;
  uint32_t register_base = 0;
  std::vector<uint32_t> registers;     // consecutive from register_base; empty when unread
  std::vector<uint8_t> chip_config;    // the host's chip configuration; empty when none
  std::vector<CalibrationFile> calibration;
};

// One frame as the parser delivered it.
struct FrameMeta {
  uint64_t time_us = 0;                 // host time since the recording began (monotonic)
  std::array<uint8_t, 20> raw_info{};   // vx_raw_frinfo_t as delivered (little-endian)
  std::vector<uint32_t> counters;       // the parser's statistics (vx_stream_state_t order)
  uint32_t dropped_before = 0;          // frames the recorder had dropped before this one
  uint32_t length = 0;                  // frame bytes (uncompressed)

  uint16_t fridx() const { return static_cast<uint16_t>(raw_info[4] | raw_info[5] << 8); }
};

// Writes one recording. Each chunk is flushed to the system once whole, so
// a process that dies leaves a file readable up to its last whole chunk. Not thread-safe: one writer thread.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Creates `path` and writes the file header and the device chunks.
  // False (with `error` set) when the file cannot be written or compression
  // is asked for but not built in.
  bool open(const std::string &path, bool compress, const DeviceInfo &device, std::string &error);
  bool write_frame(const FrameMeta &meta, std::span<const uint8_t> bytes);
  // Writes the index and the trailer and closes the file.
  bool finish(uint32_t frames_dropped);
  bool is_open() const { return file_ != nullptr; }
  uint64_t bytes_written() const { return offset_; }

 private:
  struct IndexEntry {
    uint64_t offset;
    uint64_t time_us;
    uint16_t fridx;
  };
  bool write_chunk(uint32_t type, std::span<const uint8_t> payload);
  // Appends to the file; `flush` hands everything so far to the system,
  // where it survives the process.
  bool put(std::span<const uint8_t> bytes, bool flush = true);

  std::FILE *file_ = nullptr;
  bool compress_ = false;
  bool failed_ = false;
  uint64_t offset_ = 0;
  std::vector<IndexEntry> index_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> packed_;
  struct Compressor;
  std::unique_ptr<Compressor> zstd_;
};

// Where a reader finds its bytes: a file or memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly out.size() bytes at `offset`; false past the end or on
  // error. Several threads may read at once.
  virtual bool read(uint64_t offset, std::span<uint8_t> out) const = 0;
};

std::unique_ptr<Source> file_source(const std::string &path, std::string &error);
std::unique_ptr<Source> memory_source(std::span<const uint8_t> bytes);  // bytes outlive the source

// How far a recording could be read.
enum class Completeness : uint8_t {
  Complete,   // index and trailer present and consistent
  Truncated,  // ends early (cut short by a crash): read up to the last whole chunk
  Damaged,    // a chunk failed its CRC or is malformed: read up to the chunk before it
};

const char *completeness_name(Completeness c);

// Reads a recording: the device chunks, then every whole frame chunk in
// file order. Frames are read on demand; read_frame may be called from
// several threads at once, unlocked: the replay cameras of one setting
// entry share their reader, and one camera's read must not wait for
// another's.
class Reader {
 public:
  // Null (with `error`) when the file header or the device chunk is
  // missing or damaged: there is nothing to replay.
  static std::unique_ptr<Reader> open(std::unique_ptr<Source> source, std::string &error);

  uint16_t version() const { return version_; }
  bool compressed() const { return compressed_; }
  const DeviceInfo &device() const { return device_; }
  std::size_t frame_count() const { return frames_.size(); }
  const FrameMeta &frame(std::size_t i) const { return frames_[i].meta; }
  // The frame's bytes; false when they cannot be read or decompressed.
  bool read_frame(std::size_t i, std::vector<uint8_t> &out) const;

  Completeness completeness() const { return completeness_; }
  const std::string &problem() const { return problem_; }  // why not complete; empty when complete
  uint64_t valid_bytes() const { return valid_end_; }        // end of the last whole chunk
  // From the index: frames the recorder dropped (nullopt without an index).
  std::optional<uint32_t> frames_dropped() const { return frames_dropped_; }

 private:
  struct Frame {
    FrameMeta meta;
    uint64_t data_offset;   // of the frame bytes in the file
    uint32_t stored;        // bytes stored
    uint8_t encoding;
  };
  Reader() = default;
  bool scan(std::string &error);
  void read_index(uint64_t index_at, std::span<const uint8_t> payload);

  std::unique_ptr<Source> source_;
  uint16_t version_ = 0;
  bool compressed_ = false;
  DeviceInfo device_;
  std::vector<Frame> frames_;
  Completeness completeness_ = Completeness::Truncated;
  std::string problem_;
  uint64_t valid_end_ = 0;
  std::optional<uint32_t> frames_dropped_;
};

}  // namespace vx::rec
