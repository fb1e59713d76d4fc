/*
 * Turns the raw bytes of a USB configuration into libusb's linked descriptor structures, and
 * answers small questions from the same bytes without building them. Input is first cut to
 * wTotalLength by whole_config; the parser and the lookups then step through it with walk. Parsing
 * has two phases: the walk collects interfaces, alternate settings and endpoints in growing
 * vectors and notes class-specific bytes as offsets, and pointers are set only once the vectors
 * they point into have stopped growing. The result stays in a global map, keyed by the address
 * handed out, until free_config_descriptor erases it.
 */
#include "config_descriptor.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vexil::standin {
namespace {

// Little-endian: bytes 0x19 0x01 give 0x0119, or 281. The caller makes sure that at + 1 is in
// range.
uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// The configuration bytes that wTotalLength covers, or empty when malformed.
std::span<const uint8_t> whole_config(std::span<const uint8_t> raw) {
  if (raw.size() < LIBUSB_DT_CONFIG_SIZE || raw[1] != LIBUSB_DT_CONFIG || raw[0] < LIBUSB_DT_CONFIG_SIZE)
    return {};
  std::size_t total = le16(raw, 2);
  // Bytes past the total are dropped: 40 bytes with a total of 32 give the first 32. A non-empty
  // result holds at least the nine header bytes, so callers may index up to 8 unchecked.
  if (total < raw[0] || total > raw.size()) return {};
  return raw.first(total);
}

// Calls visit(type, descriptor bytes) for each descriptor after the
// configuration descriptor; false when a length field runs past the end.
template <typename Visit>
bool walk(std::span<const uint8_t> config, Visit visit) {
  for (std::size_t at = config[0]; at < config.size();) {
    std::size_t len = config[at];
    // A length below 2 leaves no room for the type byte, and a length of 0 would keep the loop on
    // the same spot forever.
    if (len < 2 || at + len > config.size()) return false;
    visit(config[at + 1], config.subspan(at, len), at);
    at += len;
  }
  return true;
}

// Half-open range of offsets into ParsedConfig::raw; begin == end means no extra bytes.
struct Extra {
  std::size_t begin = 0;
  std::size_t end = 0;
};
struct Alt {
  libusb_interface_descriptor desc{};
  Extra extra;
  std::vector<libusb_endpoint_descriptor> endpoints;
  std::vector<Extra> endpoint_extra;
};
struct Interface {
  int number = 0;
  std::vector<Alt> alts;
};

// Everything one libusb_config_descriptor points into.
struct ParsedConfig {
  libusb_config_descriptor config{};
  std::vector<uint8_t> raw;
  std::vector<Interface> tree;
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> altsettings;
};

std::mutex g_parsed_mutex;
// Owner of every parsed configuration handed out; guarded by g_parsed_mutex.
std::map<const libusb_config_descriptor *, std::unique_ptr<ParsedConfig>> g_parsed;

void set_extra(const std::vector<uint8_t> &raw, Extra e, const unsigned char **ptr, int *len) {
  *len = static_cast<int>(e.end - e.begin);
  *ptr = *len > 0 ? raw.data() + e.begin : nullptr;
}

}  // namespace

int parse_config_descriptor(std::span<const uint8_t> raw, libusb_config_descriptor **out) {
  std::span<const uint8_t> config = whole_config(raw);
  if (config.empty()) return LIBUSB_ERROR_IO;
  auto parsed = std::make_unique<ParsedConfig>();
  parsed->raw.assign(config.begin(), config.end());
  libusb_config_descriptor &c = parsed->config;
  c.bLength = config[0];
  c.bDescriptorType = config[1];
  c.wTotalLength = le16(config, 2);
  c.bConfigurationValue = config[5];
  c.iConfiguration = config[6];
  c.bmAttributes = config[7];
  c.MaxPower = config[8];

  Extra config_extra{config[0], config[0]};
  Extra *open_extra = &config_extra;  // class-specific bytes go to the latest descriptor
  auto &tree = parsed->tree;
  bool well_formed = walk(config, [&](uint8_t type, std::span<const uint8_t> d, std::size_t at) {
    if (type == LIBUSB_DT_INTERFACE && d.size() >= LIBUSB_DT_INTERFACE_SIZE) {
      Alt alt;
      alt.desc.bLength = d[0];
      alt.desc.bDescriptorType = d[1];
      alt.desc.bInterfaceNumber = d[2];
      alt.desc.bAlternateSetting = d[3];
      alt.desc.bNumEndpoints = d[4];
      alt.desc.bInterfaceClass = d[5];
      alt.desc.bInterfaceSubClass = d[6];
      alt.desc.bInterfaceProtocol = d[7];
      alt.desc.iInterface = d[8];
      Interface *group = nullptr;
      for (auto &i : tree)
        if (i.number == d[2]) group = &i;
      if (group == nullptr) {
        tree.push_back({d[2], {}});
        group = &tree.back();
      }
      // The push may move earlier alternates in memory, so open_extra is pointed at the new one
      // before it is used again.
      group->alts.push_back(std::move(alt));
      open_extra = &group->alts.back().extra;
      *open_extra = {at + d.size(), at + d.size()};
    } else if (type == LIBUSB_DT_ENDPOINT && d.size() >= LIBUSB_DT_ENDPOINT_SIZE && !tree.empty()) {
      Alt &alt = tree.back().alts.back();
      libusb_endpoint_descriptor ep{};
      ep.bLength = d[0];
      ep.bDescriptorType = d[1];
      ep.bEndpointAddress = d[2];
      ep.bmAttributes = d[3];
      ep.wMaxPacketSize = le16(d, 4);
      ep.bInterval = d[6];
      if (d.size() >= LIBUSB_DT_ENDPOINT_AUDIO_SIZE) {
        ep.bRefresh = d[7];
        ep.bSynchAddress = d[8];
      }
      alt.endpoints.push_back(ep);
      alt.endpoint_extra.push_back({at + d.size(), at + d.size()});
      open_extra = &alt.endpoint_extra.back();
    } else {
      // An interface descriptor of 9 bytes at offset 9 starts with the range 18 to 18; a 5-byte
      // class-specific descriptor after it moves the end to 23.
      open_extra->end = at + d.size();  // extras follow their owner without a gap
    }
  });
  if (!well_formed) return LIBUSB_ERROR_IO;

  set_extra(parsed->raw, config_extra, &c.extra, &c.extra_length);
  for (auto &group : tree) {
    auto &alts = parsed->altsettings.emplace_back();
    for (auto &alt : group.alts) {
      // The count comes from the endpoints found, not from the header byte, so it matches the
      // array.
      alt.desc.bNumEndpoints = static_cast<uint8_t>(alt.endpoints.size());
      alt.desc.endpoint = alt.endpoints.empty() ? nullptr : alt.endpoints.data();
      set_extra(parsed->raw, alt.extra, &alt.desc.extra, &alt.desc.extra_length);
      for (std::size_t e = 0; e < alt.endpoints.size(); ++e)
        set_extra(parsed->raw, alt.endpoint_extra[e], &alt.endpoints[e].extra,
                  &alt.endpoints[e].extra_length);
      alts.push_back(alt.desc);
    }
  }
  // A separate pass, because alts.data() is final only after the last push into that list.
  for (auto &alts : parsed->altsettings)
    parsed->interfaces.push_back({alts.data(), static_cast<int>(alts.size())});
  c.bNumInterfaces = static_cast<uint8_t>(parsed->interfaces.size());
  c.interface = parsed->interfaces.empty() ? nullptr : parsed->interfaces.data();

  std::lock_guard lock(g_parsed_mutex);
  *out = &parsed->config;
  // std::move only casts, so the key is still read from a live pointer before the map entry takes
  // ownership.
  g_parsed.emplace(&parsed->config, std::move(parsed));
  return LIBUSB_SUCCESS;
}

void free_config_descriptor(libusb_config_descriptor *config) {
  std::lock_guard lock(g_parsed_mutex);
  // Frees the ParsedConfig with every array the descriptor points into. The pointer serves only as
  // a key, so null or an unknown one erases nothing.
  g_parsed.erase(config);
}

int config_value(std::span<const uint8_t> raw) {
  std::span<const uint8_t> config = whole_config(raw);
  return config.empty() ? -1 : config[5];
}

namespace {

// A descriptor of `type` whose third byte (interface number, endpoint
// address) is `id`.
bool has_descriptor(std::span<const uint8_t> raw, uint8_t type, int id) {
  std::span<const uint8_t> config = whole_config(raw);
  // The result of the walk is ignored, so a match seen before a bad length field still counts.
  bool found = false;
  if (!config.empty())
    walk(config, [&](uint8_t t, std::span<const uint8_t> d, std::size_t) {
      if (t == type && d.size() >= 3 && d[2] == id) found = true;
    });
  return found;
}

}  // namespace

bool config_has_interface(std::span<const uint8_t> raw, int number) {
  return has_descriptor(raw, LIBUSB_DT_INTERFACE, number);
}

bool config_has_endpoint(std::span<const uint8_t> raw, uint8_t address) {
  // The low four bits are the endpoint number, so 0x00 and 0x80 both pass, even without a valid
  // configuration.
  if ((address & 0x0F) == 0) return true;  // endpoint 0 always exists
  return has_descriptor(raw, LIBUSB_DT_ENDPOINT, address);
}

}  // namespace vexil::standin
