// The synchronous transfer calls, built on the asynchronous ones exactly
// as libusb builds them: submit, then handle events until the callback ran.
#include <atomic>
#include <cstring>
#include <vector>

#include "objects.h"

namespace {

// May run on another thread that is handling events for the same context. The release store pairs
// with the acquire load in done(), so a waiter that sees 1 also sees the transfer's final status
// and length.
void LIBUSB_CALL sync_transfer_done(struct libusb_transfer *transfer) {
  std::atomic_ref<int>(*static_cast<int *>(transfer->user_data)).store(1, std::memory_order_release);
}

bool done(int &completed) { return std::atomic_ref<int>(completed).load(std::memory_order_acquire) != 0; }

// Submits and waits; the transfer is freed unless the result is 0.
int submit_and_wait(libusb_transfer *transfer, int &completed) {
  libusb_context *ctx = transfer->dev_handle->dev->ctx;
  // A transfer that was refused gets no callback, so it can be freed at once.
  if (int r = libusb_submit_transfer(transfer); r < 0) {
    libusb_free_transfer(transfer);
    return r;
  }
  // One call may return success with this transfer still pending, after its 60-second bound, an
  // interrupt or another transfer's callback, so only the flag ends the loop.
  while (!done(completed)) {
    int r = libusb_handle_events_completed(ctx, &completed);
    if (r < 0) {
      if (r == LIBUSB_ERROR_INTERRUPTED) continue;
      // The flag and, for control transfers, the buffer belong to the caller's stack frame, so the
      // cancelled transfer's callback is awaited before returning.
      libusb_cancel_transfer(transfer);
      while (!done(completed))
        if (libusb_handle_events_completed(ctx, &completed) < 0) break;
      libusb_free_transfer(transfer);
      return r;
    }
  }
  // Success here means only that the callback ran; the outcome is in transfer->status, and the
  // caller must free the transfer.
  return LIBUSB_SUCCESS;
}

int status_to_error(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT: return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL: return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE: return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW: return LIBUSB_ERROR_OVERFLOW;
    case LIBUSB_TRANSFER_ERROR:
    // With loss_as_cancel set, a camera that leaves the bus therefore shows up as an I/O error
    // instead of "no device".
    case LIBUSB_TRANSFER_CANCELLED: return LIBUSB_ERROR_IO;
  }
  return LIBUSB_ERROR_OTHER;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle *dev_handle, uint8_t request_type,
                                        uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                        unsigned char *data, uint16_t wLength, unsigned int timeout) {
  if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  // The setup packet and the data stage share one buffer: a wLength of 64 needs 8 + 64 = 72 bytes,
  // with data starting at offset 8.
  std::vector<unsigned char> buffer(LIBUSB_CONTROL_SETUP_SIZE + wLength);
  libusb_fill_control_setup(buffer.data(), request_type, bRequest, wValue, wIndex, wLength);
  const bool in = (request_type & LIBUSB_ENDPOINT_IN) != 0;
  if (!in && wLength > 0) std::memcpy(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, wLength);
  int completed = 0;
  libusb_fill_control_transfer(transfer, dev_handle, buffer.data(), sync_transfer_done, &completed, timeout);
  if (int r = submit_and_wait(transfer, completed); r < 0) return r;
  // Copied before the status is looked at, so bytes that arrived ahead of a time-out or stall
  // still reach the caller. actual_length does not count the setup packet.
  if (in && transfer->actual_length > 0)
    std::memcpy(data, buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, static_cast<std::size_t>(transfer->actual_length));
  int r = status_to_error(transfer->status);
  if (r == LIBUSB_SUCCESS) r = transfer->actual_length;
  libusb_free_transfer(transfer);
  return r;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *actual_length,
                                     unsigned int timeout) {
  if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  libusb_transfer *transfer = libusb_alloc_transfer(0);
  if (transfer == nullptr) return LIBUSB_ERROR_NO_MEM;
  int completed = 0;
  // The caller's buffer is used directly, without a copy, so it must stay valid until the call
  // returns.
  libusb_fill_bulk_transfer(transfer, dev_handle, endpoint, data, length, sync_transfer_done, &completed, timeout);
  if (int r = submit_and_wait(transfer, completed); r < 0) return r;
  // Set for failed transfers too, so a caller can see how much moved before a time-out; when
  // submitting or waiting fails, it is left untouched.
  if (actual_length != nullptr) *actual_length = transfer->actual_length;
  const int r = status_to_error(transfer->status);
  libusb_free_transfer(transfer);
  return r;
}

}  // extern "C"
