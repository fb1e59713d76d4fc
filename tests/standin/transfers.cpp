// Transfer objects and their submission and cancellation. What happens to a
// submitted transfer afterwards (data, time-outs, the callback) is the
// event handler's work (events.cpp).
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "config_descriptor.h"
#include "objects.h"

using namespace vexil::standin;

namespace vexil::standin {
namespace {

// Owner of every transfer handed out; guarded by Bus::mutex. Never destroyed,
// like the bus.
std::unordered_map<libusb_transfer *, std::unique_ptr<Transfer>> &registry() {
  static auto *const all = new std::unordered_map<libusb_transfer *, std::unique_ptr<Transfer>>;
  return *all;
}

constexpr int kMaxControlData = 4096;  // the kernel's limit for one control transfer
constexpr int kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

// The host controller sends the control transfer at once; a device that
// does not answer leaves it pending until its time-out or a cancellation.
int start_control(Transfer &t, BusCamera &camera) {
  libusb_transfer &pub = *t.pub;
  if (pub.length < kSetupSize || pub.length - kSetupSize > kMaxControlData)
    return LIBUSB_ERROR_INVALID_PARAM;
  if (pub.buffer == nullptr) return LIBUSB_ERROR_IO;
  const std::span<const uint8_t, 8> setup(pub.buffer, 8);
  const std::size_t w_length = static_cast<std::size_t>(setup[6] | (setup[7] << 8));
  if (w_length > static_cast<std::size_t>(pub.length - kSetupSize))
    return LIBUSB_ERROR_IO;  // the kernel refuses a data stage larger than the buffer
  const vcam::TransferResult r =
      Bus::get().control(camera, setup, std::span<uint8_t>(pub.buffer + 8, w_length));
  const int moved = static_cast<int>(r.length);
  switch (r.outcome) {
    case vcam::Outcome::Ok: {
      const bool short_in = (setup[0] & LIBUSB_ENDPOINT_IN) && r.length < w_length;
      t.finish(short_in && (pub.flags & LIBUSB_TRANSFER_SHORT_NOT_OK) ? LIBUSB_TRANSFER_ERROR
                                                                       : LIBUSB_TRANSFER_COMPLETED,
             moved);
      break;
    }
    case vcam::Outcome::Stall: t.finish(LIBUSB_TRANSFER_STALL, 0); break;
    case vcam::Outcome::Gone: t.finish(LIBUSB_TRANSFER_NO_DEVICE, 0); break;
    case vcam::Outcome::NoAnswer: break;
  }
  return LIBUSB_SUCCESS;
}

}  // namespace

Transfer *find_transfer(libusb_transfer *pub) {
  auto it = registry().find(pub);
  return it == registry().end() ? nullptr : it->second.get();
}

}  // namespace vexil::standin

extern "C" {

struct libusb_transfer *LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
  if (iso_packets < 0) return nullptr;
  auto t = std::make_unique<Transfer>();
  const std::size_t size = sizeof(libusb_transfer) +
                           static_cast<std::size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
  t->storage = std::make_unique<std::byte[]>(size);  // zeroed
  t->pub = new (t->storage.get()) libusb_transfer{};
  t->pub->num_iso_packets = iso_packets;
  libusb_transfer *pub = t->pub;
  std::lock_guard lock(Bus::get().mutex);
  registry().emplace(pub, std::move(t));
  return pub;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer *transfer) {
  if (transfer == nullptr) return;
  std::lock_guard lock(Bus::get().mutex);
  Transfer *t = find_transfer(transfer);
  if (t == nullptr) return;
  // libusb leaves freeing a transfer in flight undefined; here it is taken
  // out of its context so that the event handler cannot touch freed memory.
  if (t->flying && t->ctx != nullptr) t->ctx->flying.remove(t);
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer != nullptr)
    std::free(transfer->buffer);
  registry().erase(transfer);
}

void LIBUSB_CALL libusb_transfer_set_stream_id(struct libusb_transfer *transfer, uint32_t stream_id) {
  std::lock_guard lock(Bus::get().mutex);
  if (Transfer *t = find_transfer(transfer)) t->stream_id = stream_id;
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(struct libusb_transfer *transfer) {
  std::lock_guard lock(Bus::get().mutex);
  Transfer *t = find_transfer(transfer);
  return t != nullptr ? t->stream_id : 0;
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer *transfer) {
  if (transfer == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  std::lock_guard lock(Bus::get().mutex);
  Transfer *t = find_transfer(transfer);
  if (t == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (t->flying) return LIBUSB_ERROR_BUSY;
  // libusb asserts on a missing handle; refusing it is the sound form.
  libusb_device_handle *handle = transfer->dev_handle;
  if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (transfer->length < 0) return LIBUSB_ERROR_INVALID_PARAM;
  if (!handle->dev->sighting.present()) return LIBUSB_ERROR_NO_DEVICE;

  t->finished = false;
  t->cancelling = false;
  t->status = LIBUSB_TRANSFER_COMPLETED;
  t->actual = 0;
  t->handle = handle;
  t->ctx = handle->dev->ctx;
  t->has_deadline = transfer->timeout != 0;
  t->deadline = Clock::now() + std::chrono::milliseconds(transfer->timeout);

  switch (transfer->type) {
    case LIBUSB_TRANSFER_TYPE_CONTROL:
      if (int r = start_control(*t, *handle->dev->sighting.camera); r != LIBUSB_SUCCESS) return r;
      break;
    case LIBUSB_TRANSFER_TYPE_BULK:
      // The camera streams on its IN endpoints only; anything else is a
      // pipe the kernel would refuse.
      if (!(transfer->endpoint & LIBUSB_ENDPOINT_IN) || (transfer->endpoint & 0x0F) == 0 ||
          !config_has_endpoint(handle->dev->config_descriptor, transfer->endpoint))
        return LIBUSB_ERROR_IO;
      if (transfer->length > 0 && transfer->buffer == nullptr) return LIBUSB_ERROR_IO;
      break;
    case LIBUSB_TRANSFER_TYPE_BULK_STREAM: return LIBUSB_ERROR_NOT_SUPPORTED;  // USB 3 only
    default: return LIBUSB_ERROR_IO;  // the camera has no interrupt or isochronous endpoint
  }
  t->flying = true;
  t->ctx->flying.push_back(t);
  t->ctx->work.notify_all();
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer *transfer) {
  std::lock_guard lock(Bus::get().mutex);
  Transfer *t = find_transfer(transfer);
  if (t == nullptr || !t->flying || t->cancelling) return LIBUSB_ERROR_NOT_FOUND;
  t->cancelling = true;
  int result = LIBUSB_SUCCESS;
  if (t->handle->dev->sighting.present()) {
    t->finish(LIBUSB_TRANSFER_CANCELLED, t->actual);
  } else {
    t->finish(LIBUSB_TRANSFER_NO_DEVICE, t->actual);
    result = LIBUSB_ERROR_NO_DEVICE;
  }
  t->ctx->work.notify_all();
  return result;
}

}  // extern "C"
