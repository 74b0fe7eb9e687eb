/*
 * Builds the outputs with mount calls whose results go through check, so the first failure throws
 * and the later steps never run. The order matters: the namespace comes first, so that the mounts
 * stay out of the caller's old one, then /proc is rebuilt, then the console is bound or /dev
 * hidden.
 */
#include "private_outputs.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace private_outputs {

void check(bool ok, std::string const& step) {
  if (!ok) {
    throw setup_error{step + ": " + std::strerror(errno)};
  }
}

namespace {

bool write_text(char const* path, std::string const& text) {
  // No O_CREAT: the path must already exist, as the /proc/self files do.
  int fd = ::open(path, O_WRONLY | O_TRUNC);
  if (fd < 0) {
    return false;
  }
  bool const ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

void enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without privilege, a user namespace of our own grants it.
    uid_t const uid = ::getuid();
    // Both ids are read before the unshare, since in a new user namespace they read as the
    // overflow id until mapped.
    gid_t const gid = ::getgid();
    check(::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0, "unshare(user+mount namespace)");
    // Without privilege, the kernel refuses a gid_map until setgroups is denied.
    check(write_text("/proc/self/setgroups", "deny"), "setgroups");
    // For uid 1000 this writes "0 1000 1": one id, root inside, 1000 outside.
    check(write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"), "uid_map");
    check(write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"), "gid_map");
  }
  // Under shared propagation, the mounts below would also appear in the parent namespace.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make mounts private");
}

void bind_over(std::string const& source, char const* target) {
  check(::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0, std::string("bind over ") + target);
}

// A tmpfs on /proc with the crash log and, beside it, links to every entry
// of the real /proc (sanitizers and QEMU read /proc/self).
void replace_proc(std::string const& directory, bool crash_log_present) {
  std::string const real_proc = directory + "/real-proc";
  check(::mkdir(real_proc.c_str(), 0755) == 0 || errno == EEXIST, "mkdir real-proc");
  // Must precede the tmpfs, which hides the real /proc from then on.
  check(::mount("/proc", real_proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /proc");
  check(::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /proc");
  DIR* entries = ::opendir(real_proc.c_str());
  check(entries != nullptr, "opendir real-proc");
  while (dirent* entry = ::readdir(entries)) {
    std::string const name = entry->d_name;
    // A link to a real qel would defeat crash_log_present.
    if (name == "." || name == ".." || name == "qel") {
      continue;
    }
    // The link's target starts with directory, so a relative one would resolve from /proc and
    // dangle.
    check(::symlink((real_proc + "/" + name).c_str(), ("/proc/" + name).c_str()) == 0, "link /proc/" + name);
  }
  ::closedir(entries);
  if (crash_log_present) {
    check(::mkdir("/proc/qel", 0755) == 0, "mkdir /proc/qel");
    // A bind needs an existing target, so an empty file is made first.
    int const crash_log = ::open("/proc/qel/crash.log", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    check(crash_log >= 0, "create /proc/qel/crash.log");
    ::close(crash_log);
    bind_over(directory + "/crash.log", "/proc/qel/crash.log");
  }
}

} // namespace

void enter(layout const& outputs) {
  enter_private_mount_namespace();
  replace_proc(outputs.directory, outputs.crash_log_present);
  if (!outputs.console.empty()) {
    bind_over(outputs.console, "/dev/console");
  } else {
    check(::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /dev");
  }
}

} // namespace private_outputs
