// The viewer's HTTP side: the page's files, three.js, and the calls the page
// makes. Any number of pages may be open; each asks for the newest frame when
// it has drawn the last, so none falls behind and closing one stops nothing
// else.
#include "viewer.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "camera_session.h"
#include "frame_export.h"
#include "vexil.h"

namespace vexil_cli::view {
namespace {

namespace fs = std::filesystem;

// Debian's libjs-three.
constexpr const char *kThreeDir = "/usr/share/javascript/three";
constexpr auto kFrameWait = std::chrono::milliseconds(1000);
constexpr std::size_t kWorkers = 32;

// The page lies in share/vexil/view beside the tool's bin folder, installed
// or in the build tree.
fs::path page_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path() / "share" / "vexil" / "view";
}

void plain(httplib::Response &res, int status, const std::string &text) {
  res.status = status;
  res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void add_routes(httplib::Server &svr, CameraSession &session) {
  svr.Get("/api/state", [&](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(session.state_json(), "application/json");
  });

  svr.Get("/api/frame", [&](const httplib::Request &req, httplib::Response &res) {
    long long after = 0;
    if (req.has_param("after") && !parse_integer(req.get_param_value("after"), 0, 0xFFFFFFFFLL, after)) {
      plain(res, 400, "after wants the sequence number of the last frame drawn");
      return;
    }
    auto frame = session.next_frame(static_cast<uint64_t>(after), kFrameWait);
    res.set_header("Cache-Control", "no-store");
    if (!frame) {
      res.status = 204;  // nothing newer yet: ask again
      return;
    }
    // How long the frame waited since the library handed it out: decoding
    // plus the wait for this page's request.
    const auto age = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame->taken_at);
    res.set_header("X-Frame-Age-Ms", std::to_string(age.count()));
    const std::size_t size = frame->message.size();
    res.set_content_provider(size, "application/octet-stream",
                             [frame](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                               return sink.write(frame->message.data() + offset, length);
                             });
  });

  svr.Post("/api/set", [&](const httplib::Request &req, httplib::Response &res) {
    if (!req.has_param("name") || !req.has_param("value")) {
      plain(res, 400, "set wants name and value");
      return;
    }
    const Outcome o = session.set(req.get_param_value("name"), req.get_param_value("value"));
    plain(res, o.status, o.message);
  });
  svr.Get("/api/set", [](const httplib::Request &, httplib::Response &res) {
    res.set_header("Allow", "POST");
    plain(res, 405, "set changes the camera: use POST");
  });

  svr.Get("/api/save", [&](const httplib::Request &req, httplib::Response &res) {
    const std::string kind = req.get_param_value("kind");
    if (kind != "frame" && kind != "png" && kind != "ply") {
      plain(res, 400, "kind must be frame, png or ply");
      return;
    }
    const auto frame = session.latest();
    if (!frame) {
      plain(res, 409, "no frame has arrived yet");
      return;
    }
    Download d;
    std::string why;
    if (!export_frame(*frame, kind, d, why)) {
      plain(res, 409, why);
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + d.name + "\"");
    res.set_content(std::move(d.body), d.type);
  });

  // Errors of httplib's own (no route, a bad request line) get a text too.
  svr.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        plain(res, res.status,
              res.status == 404 ? "no such page: " + req.path : "request refused (HTTP " + std::to_string(res.status) + ")");
        return httplib::Server::HandlerResponse::Handled;
      }));
  svr.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception &e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    plain(res, 500, what);
  });
}

// Stops the server on SIGINT, SIGTERM or SIGHUP. The library's threads may
// take the signal, so the handler only raises a flag that a watcher thread
// turns into svr.stop().
std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop_requested = true; }

class SignalStop {
 public:
  explicit SignalStop(httplib::Server &svr) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignals; ++i) sigaction(kSignal[i], &sa, &old_[i]);
    thread_ = std::thread([this, &svr] {
      while (!done_) {
        if (g_stop_requested) {
          svr.stop();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~SignalStop() {
    done_ = true;
    thread_.join();
    for (int i = 0; i < kSignals; ++i) sigaction(kSignal[i], &old_[i], nullptr);
  }
  SignalStop(const SignalStop &) = delete;
  SignalStop &operator=(const SignalStop &) = delete;

 private:
  static constexpr int kSignals = 3;
  static constexpr int kSignal[kSignals] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[kSignals] {};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

int serve_viewer(vexil_dev_t &dev, const std::string &bind, int port) {
  const fs::path page = page_dir();
  std::error_code ec;
  if (page.empty() || !fs::is_regular_file(page / "index.html", ec)) {
    std::fprintf(stderr, "vexil view: the viewer's page is missing (looked in %s)\n", page.c_str());
    return 1;
  }
  // A peer that goes away mid-answer must not end the tool.
  ::signal(SIGPIPE, SIG_IGN);
  httplib::Server svr;
  SignalStop stop_on_signal(svr);
  CameraSession session(dev);
  svr.set_mount_point("/", page.string());
  if (fs::is_directory(kThreeDir, ec))
    svr.set_mount_point("/three", kThreeDir);
  else
    std::fprintf(stderr, "vexil view: %s is missing (Debian package libjs-three): no point cloud\n", kThreeDir);
  // Each open page holds a worker while it waits for a frame, and an idle
  // kept-alive connection holds one until it times out.
  svr.new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kWorkers).release(); };
  svr.set_keep_alive_timeout(2);
  // httplib's default (SO_REUSEPORT) would let a second viewer share the
  // port and take some of the pages' requests: a port in use must be refused.
  svr.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  add_routes(svr, session);
  int rc = 0;
  const int bound = port == 0 ? svr.bind_to_any_port(bind) : (svr.bind_to_port(bind, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "vexil view: cannot listen on %s port %d\n", bind.c_str(), port);
    rc = 1;
  } else {
    const bool v6 = bind.find(':') != std::string::npos;
    std::printf("vexil view: http://%s%s%s:%d/  camera %u:%u %s (Ctrl-C stops)\n", v6 ? "[" : "", bind.c_str(),
                v6 ? "]" : "", bound, dev.usb_bus_num, dev.usb_port_num, dev.product);
    std::fflush(stdout);
    // Returns once stopped, with every handler finished.
    if (!svr.listen_after_bind()) rc = 1;
  }
  session.stop();
  return rc;
}

}  // namespace vexil_cli::view
