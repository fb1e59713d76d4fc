// Image filters of the distance image: bad-pixel replacement, neighbourhood
// and temporal averaging, difference masking, the five-frame ring. They live
// with the depth computation because its distance pipeline runs them; the
// chip layer reaches them through the flat functions.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include <chip/image.h>
#include "core/guard.h"
#include "core/log.h"
#include "depth/depth.h"
#include "platform/fs.h"

namespace vx::depth {
namespace {

// The three tables share one index: direction d runs clockwise from west, and dy = -1 is the row
// above. The order is also fixed by transform_corrections, which tests for 7, 0, 1 as the western
// side and 3, 4, 5 as the eastern one, so reordering one table means changing all of these places.
constexpr const char *kNames[8] = {"W", "NW", "N", "NE", "E", "SE", "S", "SW"};
constexpr int kDx[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// Samples from kFirstCode upwards are status codes, not distances, and must stay out of sums.
bool valid(uint16_t v) { return v < kFirstCode; }

// The decimal value of a fixed three-character field: blanks, then digits.
bool field(std::string_view line, size_t at, int &value) {
  // Blanks count only before the first digit: "  7" gives 7, while "7  " and three blanks fail.
  // The caller must make sure that the line reaches at + 3.
  int v = 0;
  int digits = 0;
  for (size_t i = at; i < at + 3; ++i) {
    const char c = line[i];
    if (c == ' ' && digits == 0) continue;
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    ++digits;
  }
  value = v;
  return digits > 0;
}

// The filters work on the N = 2 x columns x rows per half samples of the
// sensor buffer's geometry, never more than the image holds.
size_t extent(const DepthState &s, std::span<const uint16_t> image) {
  const size_t n = 2 * static_cast<size_t>(s.geometry.columns) * static_cast<size_t>(s.geometry.rows);
  return std::min(n, image.size());
}

}  // namespace

// Replaces the list of bad pixels but leaves `transformed` as it is, so transform_corrections has
// to run before correct_bad_pixels sees the new entries. Lines after kMaxBadPixels accepted
// entries are ignored.
void load_corrections(DepthState &s, std::string_view text) {
  Filters &f = s.filters;
  f.bad_count = 0;
  int number = 0;
  while (!text.empty() && f.bad_count < kMaxBadPixels) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still parsed: find gives npos, substr takes the rest, and
    // the emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counts skipped lines too, so that the number in the warning is the line's position in the
    // text, from 1.
    ++number;
    int column = 0, row = 0;
    // Fixed columns: a line too short for its direction, or fields that are
    // not numbers, is skipped rather than read past its end.
    if (line.size() < 9 || !field(line, 0, column) || !field(line, 4, row)) {
      VX_WRN("[%s] line %d skipped: not \"CCC RRR D\"\n", "imageCorrectionLoad", number);
      continue;
    }
    BadPixel &e = f.bad[f.bad_count];
    e.column = static_cast<uint16_t>(column);
    e.row = static_cast<uint16_t>(row);
    // In "  5  17 NW" the column is read from characters 0 to 2, the row from 4 to 6 and the
    // direction from 8 on. A one-letter direction in a file with CR LF ends has '\r' at 9, which
    // must not become part of the name.
    std::string name(1, line[8]);
    if (line.size() > 9 && line[9] != '\r' && line[9] != '\n') name += line[9];
    for (int d = 0; d < 8; ++d)
      if (name == kNames[d]) {
        e.neighbour = static_cast<uint8_t>(d);
        if (d == 0) console_printf(s, "strN == W");
        if (d == 4) console_printf(s, "strN == E");
      }
    ++f.bad_count;
  }
}

// The list is emptied first, so a file that cannot be opened leaves no bad pixels. That case
// returns 0, the same value as a successful fclose.
int load_corrections_file(DepthState &s, std::string_view path) {
  s.filters.bad_count = 0;
  std::FILE *file = platform::open_file(path, "rb");
  if (file == nullptr) return 0;
  std::string text;
  char buf[4096];
  size_t got;
  // The list holds at most 1024 lines of about ten characters.
  while ((got = std::fread(buf, 1, sizeof buf, file)) > 0 && text.size() < (1u << 20)) text.append(buf, got);
  load_corrections(s, text);
  return std::fclose(file);
}

// Result indices depend on the window and the image width, and the reference frame has the old
// layout. Both are renewed: the indices here, the reference by the next difference call.
void geometry_changed(DepthState &s) {
  transform_corrections(s);
  s.filters.reference_taken = false;
}

// Modes above 3 become 3. Only 1 and 2 select a filter in process; 0 and 3 leave the image alone.
int set_processing(DepthState &s, unsigned mode) { return s.filters.processing = static_cast<int>(std::min(mode, 3u)); }

// A count of 1 turns the temporal average off, and 0 is stored as 1.
unsigned set_pictures(DepthState &s, unsigned count) { return s.filters.pictures = count == 0 ? 1 : count; }

// A new threshold wants a new reference frame.
int set_difference_threshold(DepthState &s, int threshold) {
  s.filters.reference_taken = false;
  return s.filters.difference_threshold = threshold;
}

// Maps the listed sensor coordinates to indices in the result image, starting from the full list
// each time, so entries refused for one window can return with another. The return value is the
// number of loaded entries, not of those kept.
unsigned transform_corrections(DepthState &s) {
  Filters &f = s.filters;
  const ChipSettings cs = link(s).settings();
  const int x1 = cs.roi_top_left_x, x2 = cs.roi_bottom_right_x, y1 = cs.roi_top_left_y;
  const int w = s.geometry.columns;
  const int rows = output_rows(s);
  // The lower bound of 1 keeps the divisions below from dividing by zero.
  const int row_div = s.switches.dual_mgx != 0 ? 2 : std::max(s.geometry.row_reduction, 1);
  const int col_div = std::max(s.geometry.column_reduction, 1);
  f.transformed.clear();
  for (unsigned k = 0; k < f.bad_count; ++k) {
    BadPixel &e = f.bad[k];
    const int x = e.column, y = e.row, d = e.neighbour;
    // Only the top row of the window is read; the last row is taken as its mirror, so y1 = 20
    // accepts rows 20 to 231.
    if (x < x1 || x > x2 || y < y1 || y > 251 - y1) continue;
    const bool west = d == 7 || d == 0 || d == 1, east = d == 3 || d == 4 || d == 5;
    // On the window's first row only W and E are accepted; the southern directions are refused
    // along with the northern ones.
    const bool refused_top = y == y1 && d != 0 && d != 4;
    if ((x == x1 && west) || refused_top) {
      console_printf(s, "pixel %i,%i can not be corrected\n", x, y);
      continue;
    }
    if (x == x2 && east) {
      console_printf(s, "pixel %i,%i can not be corrected\n", x2, y);
      continue;
    }
    // The window's rows may end before 251 - y1, and the neighbour may lie
    // below the last one: both must stay inside the result image.
    const int rc = (x - x1) / col_div, rr = (y - y1) / row_div;
    // A direction above 7 must not index the tables. It gets offset 0 here and is reported later
    // by correct_bad_pixels.
    const int nc = rc + (d < 8 ? kDx[d] : 0), nr = rr + (d < 8 ? kDy[d] : 0);
    // The checks above use sensor coordinates and miss cases that appear after reduction: with
    // col_div = 2, x = x1 + 1 and direction W, x differs from x1, yet rc is 0 and nc is -1.
    // Without this test the linear index would wrap into the row above.
    if (rc >= w || rr >= rows || nc < 0 || nc >= w || nr < 0 || nr >= rows) {
      console_printf(s, "pixel %i,%i can not be corrected\n", x, y);
      continue;
    }
    e.result_index = w * rr + rc;
    f.transformed.push_back(e);
  }
  return f.bad_count;
}

// Replaces sample `index` by its neighbour `d`; false when either lies
// outside the image.
bool copy_pixel(int w, int index, int d, std::span<uint16_t> image) {
  if (d < 0 || d > 7) return false;
  // With w = 320, index 1000 and d = 3 (NE) the source is 1000 - 320 + 1 = 681. Only the linear
  // index is checked, so at a row's end a sideways step lands in the adjacent row;
  // transform_corrections has already dropped such entries.
  const long src = static_cast<long>(index) + kDy[d] * static_cast<long>(w) + kDx[d];
  if (index < 0 || static_cast<size_t>(index) >= image.size() || src < 0 || static_cast<size_t>(src) >= image.size())
    return false;
  image[index] = image[static_cast<size_t>(src)];
  return true;
}

void correct_bad_pixels(DepthState &s, std::span<uint16_t> image) {
  if (!s.filters.correction) return;
  const int w = s.geometry.columns;
  // The entries are applied in list order on the same image, so a source pixel that is itself
  // listed earlier has already been replaced when it is copied.
  for (const BadPixel &e : s.filters.transformed) {
    if (e.neighbour > 7) {
      console_printf(s, "unknown neighbour, check image_correction.txt");
      continue;
    }
    copy_pixel(w, e.result_index, e.neighbour, image);
  }
}

// Replaces the pixel by the median of its eight neighbours. An index outside the image returns -1;
// a neighbour outside it returns the pixel unchanged.
int average_pixel(DepthState &s, int index, std::span<uint16_t> image) {
  const int w = s.geometry.columns;
  if (index < 0 || static_cast<size_t>(index) >= image.size()) return -1;
  uint16_t v[8];
  for (int d = 0; d < 8; ++d) {
    const long at = static_cast<long>(index) + kDy[d] * static_cast<long>(w) + kDx[d];
    if (at < 0 || static_cast<size_t>(at) >= image.size()) return image[index];
    v[d] = image[static_cast<size_t>(at)];
  }
  console_printf(s, "array filled");
  std::sort(v, v + 8);
  for (int i = 0; i < 8; ++i) console_printf(s, i == 3 || i == 4 ? "-->[%i] %i\n" : "[%i] %i\n", i, v[i]);
  // The median of eight values is the mean of the middle two: 10, 20, 30, 40, 50, 60, 70, 900
  // gives 45, and the outlier has no influence.
  image[index] = static_cast<uint16_t>((v[3] + v[4]) / 2);
  return image[index];
}

// The neighbourhood filters' view: whole rows of the image (at least
// `min_rows`, and three columns) and their snapshot.
bool snapshot(DepthState &s, std::span<uint16_t> all, size_t min_rows, size_t &w, size_t &rows,
              std::span<uint16_t> &img, std::span<uint16_t> &c) {
  w = static_cast<size_t>(s.geometry.columns);
  // Also keeps the division by w below from seeing zero.
  if (w < 3) return false;
  rows = extent(s, all) / w;
  if (rows < min_rows) return false;
  img = all.first(rows * w);
  // The filters read from this copy and write to the image; reading the image itself would feed
  // pixels already averaged into the ones that follow.
  c = sized(s.filters.copy, rows * w);
  std::copy(img.begin(), img.end(), c.begin());
  return true;
}

// The first two rows and the edge columns get plain averages that do not look at codes; the inner
// pixels average valid values only. The last two rows stay as they are, because their lower
// neighbour two rows down does not exist.
void average_four(DepthState &s, std::span<uint16_t> all) {
  size_t w = 0, rows = 0;
  std::span<uint16_t> img, c;
  // Four rows are the minimum because the end of the second row reads sample 4 * w - 1. With
  // exactly four, the loop over inner rows does not run.
  if (!snapshot(s, all, 4, w, rows, img, c)) return;
  auto u = [&](size_t i) { return static_cast<uint32_t>(c[i]); };
  img[0] = static_cast<uint16_t>((u(0) + u(1) + u(w) + u(2 * w)) / 4);
  img[w - 1] = static_cast<uint16_t>((u(w - 1) + u(w - 2) + u(2 * w - 1) + u(3 * w - 1)) / 4);
  for (size_t i = 1; i + 1 < w; ++i)
    img[i] = static_cast<uint16_t>((u(i - 1) + u(i) + u(i + 1) + u(i + w) + u(i + 2 * w)) / 5);
  for (size_t i = w; i + 1 < 2 * w; ++i)
    img[i] = static_cast<uint16_t>((u(i - w) + u(i - 1) + u(i) + u(i + 1) + u(i + 2 * w)) / 5);
  img[2 * w - 1] = static_cast<uint16_t>((u(w - 1) + u(2 * w - 2) + u(2 * w - 1) + u(4 * w - 1)) / 4);
  for (size_t r = 2; r + 2 < rows; ++r) {
    const size_t first = r * w, last = first + w - 1;
    img[first] = static_cast<uint16_t>((u(first) + u(first - 2 * w) + u(first + 1) + u(first + 2 * w)) / 4);
    img[last] = static_cast<uint16_t>((u(last - 2 * w) + u(last) + u(last - 1) + u(last + 2 * w)) / 4);
    for (size_t i = first + 1; i < last; ++i) {
      const uint16_t v[5] = {c[i], c[i - 1], c[i - 2 * w], c[i + 1], c[i + 2 * w]};
      uint32_t sum = 0, count = 0;
      for (uint16_t x : v)
        if (valid(x)) {
          sum += x;
          ++count;
        }
      // At least three of the five values must be valid. A pixel that holds a code can thus be
      // filled: neighbours 100, 104 and 108 with one more code give 312 / 3 = 104. A valid pixel
      // with fewer than two valid neighbours becomes a code.
      img[i] = count > 2 ? static_cast<uint16_t>(sum / count) : kLowAmplitude;
    }
  }
}

// Eight neighbours, with the vertical ones two rows away as in the
// four-neighbour filter: the pixel itself and its eight neighbours count
// when valid; five or fewer valid values give the code.
void average_eight(DepthState &s, std::span<uint16_t> all) {
  size_t w = 0, rows = 0;
  std::span<uint16_t> img, c;
  // With fewer than five rows no pixel has rows two above and two below it. The outer two rows and
  // the edge columns are left unfiltered.
  if (!snapshot(s, all, 5, w, rows, img, c)) return;
  for (size_t r = 2; r + 2 < rows; ++r)
    for (size_t x = 1; x + 1 < w; ++x) {
      const size_t i = r * w + x;
      const size_t at[9] = {i, i - 1, i + 1, i - 2 * w - 1, i - 2 * w, i - 2 * w + 1, i + 2 * w - 1, i + 2 * w, i + 2 * w + 1};
      uint32_t sum = 0, count = 0;
      for (size_t k : at)
        if (valid(c[k])) {
          sum += c[k];
          ++count;
        }
      img[i] = count > 5 ? static_cast<uint16_t>(sum / count) : kLowAmplitude;
    }
}

void process(DepthState &s, std::span<uint16_t> image) {
  if (s.filters.processing == 1) average_four(s, image);
  if (s.filters.processing == 2) average_eight(s, image);
}

// A running average that keeps one value per pixel instead of n frames: with n = 4, a state of
// 1000 and a new sample of 1400 the result is (1400 + 3 * 1000) / 4 = 1100. The 64-bit n keeps the
// product from overflowing.
void temporal_average(DepthState &s, std::span<uint16_t> image) {
  const uint64_t n = s.filters.pictures;
  if (n < 2) return;
  const size_t count = std::min<size_t>(extent(s, image), kArrayPixels);
  std::span<uint16_t> state = s.filters.average.size() < static_cast<size_t>(kArrayPixels)
                                  ? sized(s.filters.average, kArrayPixels)
                                  : std::span<uint16_t>(s.filters.average);
  for (size_t i = 0; i < count; ++i) {
    // A code in the state means there is no history, so the average starts again from the current
    // sample, which then comes out unchanged.
    if (state[i] >= kFirstCode) state[i] = image[i];
    if (valid(image[i])) image[i] = static_cast<uint16_t>((image[i] + (n - 1) * state[i]) / n);
    // Codes are stored too, so one invalid frame discards the pixel's history.
    state[i] = image[i];
  }
}

// Masks what has not changed since the reference frame: with a threshold of 50 and a reference of
// 1000, 1030 becomes kLowAmplitude and 1050 stays. The reference is not updated by later frames; a
// threshold of 0 turns the filter off.
void difference(DepthState &s, std::span<uint16_t> image) {
  Filters &f = s.filters;
  if (f.difference_threshold == 0) return;
  const size_t count = extent(s, image);
  // The frame that becomes the reference is passed on unmasked.
  if (!f.reference_taken) {
    f.reference.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(count));
    f.reference_taken = true;
    return;
  }
  // The stored reference may be shorter than the current image; samples beyond it are not masked.
  const size_t m = std::min(count, f.reference.size());
  for (size_t i = 0; i < m; ++i)
    if (std::abs(static_cast<int>(image[i]) - static_cast<int>(f.reference[i])) < f.difference_threshold)
      image[i] = kLowAmplitude;
}

bool init_picture_ring(DepthState &s) {
  Filters &f = s.filters;
  f.ring.clear();
  // A negative position counts the frames still needed to fill the ring; from 0 on it is the slot
  // to overwrite next.
  f.ring_position = -kPictureRing;
  f.ring.resize(kPictureRing, std::vector<uint16_t>(kArrayPixels, 0));
  return true;
}

// Needs init_picture_ring first; without it the image is left alone and the result is false.
bool average_picture(DepthState &s, std::span<uint16_t> image) {
  Filters &f = s.filters;
  if (f.ring.size() != kPictureRing) return false;
  console_printf(s, "imageAveragePicture");
  const size_t count = std::min<size_t>(extent(s, image), kArrayPixels);
  // While filling, positions -kPictureRing to -1 map to slots 0 to kPictureRing - 1; with five
  // frames, -5 is slot 0 and -1 is slot 4.
  const int slot = f.ring_position < 0 ? f.ring_position + kPictureRing : f.ring_position;
  std::copy(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(count), f.ring[static_cast<size_t>(slot)].begin());
  // The frames that fill the ring pass through unchanged. The next one overwrites slot 0, the
  // oldest, and is the first to be averaged, with itself included.
  if (f.ring_position >= 0) {
    for (size_t i = 0; i < count; ++i) {
      uint32_t sum = 0;
      for (const auto &b : f.ring) sum += b[i];
      image[i] = static_cast<uint16_t>(sum / kPictureRing);
    }
    f.ring_position = (f.ring_position + 1) % kPictureRing;
  } else {
    ++f.ring_position;
  }
  console_printf(s, "current Picture = %i\n", f.ring_position);
  return true;
}

// The order matters. Bad pixels are replaced before the neighbourhood filter could spread them,
// and masking comes last because the temporal average would otherwise take the masked values into
// its history.
void image_filters(DepthState &s, std::span<uint16_t> image) {
  correct_bad_pixels(s, image);
  process(s, image);
  temporal_average(s, image);
  difference(s, image);
}

}  // namespace vx::depth

using namespace vx::depth;

namespace {
// The caller's image: 2 x columns x rows per half samples, as the pipeline's.
std::span<uint16_t> caller_image(uint16_t **image) {
  // The pointer carries no length, so the caller's buffer must hold as many samples as the current
  // geometry asks for. A null pointer gives an empty span.
  const DepthState &s = current();
  if (image == nullptr || *image == nullptr) return {};
  return std::span<uint16_t>(*image, 2 * static_cast<size_t>(s.geometry.columns) * static_cast<size_t>(s.geometry.rows));
}
}  // namespace

extern "C" {

// A null path clears the list. Loading does not compute result indices; imageCorrectionTransform
// does.
int imageCorrectionLoad(const char *path) {
  return VX_GUARDED(0, {
    if (path == nullptr) {
      current().filters.bad_count = 0;
      return 0;
    }
    return load_corrections_file(current(), path);
  });
}
int imageCorrectionEnable(int flag) {
  return VX_GUARDED(0, {
    current().filters.correction = flag != 0;
    return flag;
  });
}
int imageCorrectionTransform(void) {
  return VX_GUARDED(0, { return static_cast<int>(transform_corrections(current())); });
}
void imageCorrect(uint16_t **image) {
  VX_GUARDED_VOID({ correct_bad_pixels(current(), caller_image(image)); });
}
// The first parameter is ignored; the width comes from the current geometry. The result is the
// pixel's new value, -1 for an index outside the image, or the message's length, 45, for an
// unknown direction.
int imageCorrectCopyPixel(int, int index, int neighbour, uint16_t **image) {
  return VX_GUARDED(-1, {
    DepthState &s = current();
    std::span<uint16_t> img = caller_image(image);
    if (neighbour < 0 || neighbour > 7) {
      console_printf(s, "unknown neighbour, check image_correction.txt");
      return static_cast<int>(std::string_view("unknown neighbour, check image_correction.txt").size());
    }
    if (!copy_pixel(s.geometry.columns, index, neighbour, img)) return -1;
    return static_cast<int>(img[static_cast<size_t>(index)]);
  });
}
int imageCorrectAveragePixel(int index, uint16_t **image) {
  return VX_GUARDED(-1, { return average_pixel(current(), index, caller_image(image)); });
}
int imageSetProcessing(unsigned mode) { return VX_GUARDED(-1, { return set_processing(current(), mode); }); }
void imageProcess(uint16_t **image) {
  VX_GUARDED_VOID({ process(current(), caller_image(image)); });
}
void imageAverageFourConnectivity(uint16_t **image) {
  VX_GUARDED_VOID({ average_four(current(), caller_image(image)); });
}
void imageAverageEightConnectivity(uint16_t **image) {
  VX_GUARDED_VOID({ average_eight(current(), caller_image(image)); });
}
// Returns the count in effect, which is 1 when 0 is passed.
unsigned imageSetNumberOfPicture(unsigned count) {
  return VX_GUARDED(0u, { return set_pictures(current(), count); });
}
void imageAverage(uint16_t **image) {
  VX_GUARDED_VOID({ temporal_average(current(), caller_image(image)); });
}
int imageDifferenceSetThreshold(int threshold) {
  return VX_GUARDED(-1, { return set_difference_threshold(current(), threshold); });
}
// The next imageDifference call with a threshold other than 0 stores its image as the new
// reference.
void imageDifferenceInit(void) {
  VX_GUARDED_VOID({ current().filters.reference_taken = false; });
}
void imageDifference(uint16_t **image) {
  VX_GUARDED_VOID({ difference(current(), caller_image(image)); });
}
// Calling this again discards the frames collected so far and starts filling anew.
int imageInitAveragePicture(void) {
  return VX_GUARDED(-1, { return init_picture_ring(current()) ? 0 : -1; });
}
// An empty image is refused before it can use up a slot of the ring; -1 also means that the ring
// has not been set up.
int imageAveragePicture(uint16_t **image) {
  return VX_GUARDED(-1, {
    std::span<uint16_t> img = caller_image(image);
    if (img.empty()) return -1;
    return average_picture(current(), img) ? 0 : -1;
  });
}

}  // extern "C"
