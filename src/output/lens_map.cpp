// The exported lens undistortion records. A record owns its map arrays; the
// source indexes of the sizes a record served are kept here by map, under a
// lock, since applications may share one record between threads. The map
// arithmetic is the driver layer's (driver/lens_map.h).
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/guard.h"
#include "core/log.h"
#include "driver/lens_map.h"

namespace {

namespace lens = vx::driver::lens;

// The source of every destination pixel for one image size.
struct SourceIndex {
  int w, h;
  std::vector<int32_t> at;
};

std::shared_ptr<const SourceIndex> build_index(const float *map_x, const float *map_y, int map_w, int map_h, int w,
                                               int h) {
  return std::make_shared<SourceIndex>(SourceIndex{w, h, lens::source_index(map_x, map_y, map_w, map_h, w, h)});
}

// The source indexes of the maps vx_calib_len_init_map built, by their map
// arrays (which the record owns and nobody else frees), one per image size.
struct MapIndexes {
  const float *map_y;
  int width, height;
  std::mutex mutex;
  std::vector<std::shared_ptr<const SourceIndex>> sizes;  // guarded by mutex

  std::shared_ptr<const SourceIndex> find(const float *map_x, int w, int h) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &index : sizes)
      if (index->w == w && index->h == h) return index;
    sizes.push_back(build_index(map_x, map_y, width, height, w, h));
    return sizes.back();
  }
};

std::shared_mutex g_indexes_mutex;
std::unordered_map<const float *, std::shared_ptr<MapIndexes>> g_indexes;  // guarded by g_indexes_mutex

std::shared_ptr<MapIndexes> indexes_of(const vx_calib_len_t &map) {
  std::shared_lock<std::shared_mutex> lock(g_indexes_mutex);
  const auto it = g_indexes.find(map.map_x);
  if (it == g_indexes.end()) return nullptr;
  const MapIndexes &entry = *it->second;
  // A record whose arrays or size were changed after the build is mapped
  // pixel by pixel.
  if (entry.map_y != map.map_y || entry.width != map.width || entry.height != map.height) return nullptr;
  return it->second;
}

}  // namespace

extern "C" {

VEXIL_API int vx_calib_len_init_map(vx_calib_len_t *map, const vx_lens_param_t *lens) {
  return VX_GUARDED(0, {
    if (map == nullptr || lens == nullptr) return 0;
    lens::Built built;
    if (!lens::build(*lens, built)) return 0;
    const int width = built.width;
    const int height = built.height;
    std::unique_ptr<float[]> map_x = std::move(built.map_x);
    std::unique_ptr<float[]> map_y = std::move(built.map_y);
    // The indexes of the map's own size and of half of it (how the camera's
    // map serves its frames); other sizes are indexed on first use.
    auto indexes = std::make_shared<MapIndexes>();
    indexes->map_y = map_y.get();
    indexes->width = width;
    indexes->height = height;
    indexes->find(map_x.get(), width, height);
    if (width % 2 == 0 && height % 2 == 0) indexes->find(map_x.get(), width / 2, height / 2);
    {
      std::unique_lock<std::shared_mutex> lock(g_indexes_mutex);
      g_indexes[map_x.get()] = std::move(indexes);
    }

    map->map_x = map_x.release();
    map->map_y = map_y.release();
    map->count = width * height;
    map->width = width;
    map->height = height;
    for (int i = 0; i < 4; ++i) map->roi[i] = built.roi[i];
    map->valid = 1;
    return map->count;
  });
}

VEXIL_API void vx_calib_len_uninit_map(vx_calib_len_t *map) {
  VX_GUARDED_VOID({
    if (map == nullptr || !map->valid) return;
    {
      std::unique_lock<std::shared_mutex> lock(g_indexes_mutex);
      g_indexes.erase(map->map_x);
    }
    std::unique_ptr<float[]> release_x(map->map_x);
    std::unique_ptr<float[]> release_y(map->map_y);
    map->map_x = nullptr;
    map->map_y = nullptr;
    map->valid = 0;
  });
}

VEXIL_API uint8_t vx_calib_len_undistort(const vx_calib_len_t *map, float *dst, int dst_len, const float *src,
                                         int w, int h, float fill) {
  return VX_GUARDED(uint8_t{0}, {
    static const char *const kName = "vx_calib_len_undistort";
    const int map_w = map != nullptr ? map->width : 0;
    const int map_h = map != nullptr ? map->height : 0;
    const bool built = map != nullptr && map->valid && map->map_x != nullptr && map->map_y != nullptr &&
                       map_w > 0 && map_h > 0 && static_cast<int64_t>(map_w) * map_h <= map->count;
    if (!built || src == nullptr || !lens::serves(map_w, map_h, w, h)) {
      VX_ERR("[%s] Wrong parameter: calib_map: %dx%d, src_img: %dx%d\n", kName, map_w, map_h, w, h);
      return 0;
    }
    if (dst == nullptr || static_cast<int64_t>(dst_len) < static_cast<int64_t>(w) * h) {
      VX_ERR("[%s] Wrong parameter: %dx%d > dst_len=%d\n", kName, w, h, dst_len);
      return 0;
    }
    if (const auto indexes = indexes_of(*map)) {
      lens::apply(indexes->find(map->map_x, w, h)->at, src, dst, fill);
      return 1;
    }
    lens::apply_direct(map->map_x, map->map_y, map_w, map_h, src, dst, w, h, fill);
    return 1;
  });
}

}  // extern "C"
