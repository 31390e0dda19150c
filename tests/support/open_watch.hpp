// Whether anything opened a file since the watch was set: inotify's IN_OPEN on it,
// which a look-up by name or an O_PATH descriptor does not give.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) < 0) throw std::runtime_error("no watch");
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The events so far, read without waiting: the opener has returned before this is asked.
  bool opened() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
      for (ssize_t at = 0; at < n;) {
        auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_OPEN) opened_ = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    return opened_;
  }

 private:
  int fd_;
  bool opened_ = false;
};

}  // namespace testing_support
