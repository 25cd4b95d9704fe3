// A session bus of one test's own, for tests that start the program: the program keeps
// one copy per session bus, so two tests (or a test and the developer's own copy) that
// shared a bus would meet each other's windows. The bus offers no services to start, so
// nothing but the programs of the test ever runs on it; it ends with the object, or with
// the test process if that dies first.
//
//   testing::SessionBus bus;
//   ASSERT_TRUE(bus.up());
//   env.push_back(bus.variable());   // DBUS_SESSION_BUS_ADDRESS=...
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/pipeline/support/temp_dir.h"

namespace brenvik::testing {

class SessionBus {
 public:
  SessionBus() {
    const std::string config = (dir_ / "bus.conf").string();
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_.path().string()
        << "</listen>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    const std::string config_option = "--config-file=" + config;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      // Not tied to the test's pipes, or ctest would wait on them if the test died.
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::dup2(out[1], 1);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", config_option.c_str(),
               static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The address comes once the bus listens; nothing (end of file) if it could not start.
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
      address_.append(buf, static_cast<size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    ::close(out[0]);
    if (auto end = address_.find('\n'); end != std::string::npos)
      address_.resize(end);
    else
      address_.clear();
  }
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SessionBus(const SessionBus &) = delete;
  SessionBus &operator=(const SessionBus &) = delete;

  bool up() const { return !address_.empty(); }
  const std::string &address() const { return address_; }
  // The environment entry that puts a program on this bus.
  std::string variable() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// The environment entry of a session bus that is not there: each program started with it
// runs alone.
inline std::string no_session_bus(const TempDir &dir) {
  return "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string();
}

}  // namespace brenvik::testing
