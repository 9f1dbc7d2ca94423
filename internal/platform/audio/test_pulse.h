// A private PulseAudio server for tests: a null sink as the default sink, a
// runtime folder of its own, and this process pointed at it through
// PULSE_SERVER. Stopped and removed when it goes.
//
//   platform::audio::TestPulse pulse;
//   if (!pulse.Start()) GTEST_SKIP() << pulse.Problem();
//   pulse.PlayTone(std::chrono::seconds(3));  // into the null sink
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing.h"
#include "internal/base/tied_child.h"

extern char** environ;

namespace platform::audio {

class TestPulse {
 public:
  TestPulse() = default;
  TestPulse(const TestPulse&) = delete;
  TestPulse& operator=(const TestPulse&) = delete;
  ~TestPulse() {
    for (pid_t p : players_) stopChild(p);
    if (server_ > 0) stopChild(server_);
  }

  // False, with Problem() set, when the server program is absent or does
  // not come up.
  bool Start() {
    if (access("/usr/bin/pulseaudio", X_OK) != 0) return fail("pulseaudio is not installed");
    chmod(dir_.path().c_str(), 0700);
    socket_ = dir_.Path("pulse/native");
    env_.Set("PULSE_SERVER", "unix:" + socket_);
    // Keep the client library from starting a server of its own or reading
    // the user's configuration.
    env_.Set("PULSE_CLIENTCONFIG", dir_.Path("client.conf"));
    std::ofstream(dir_.Path("client.conf")) << "autospawn = no\n";
    // The sink is loaded before the socket appears, so a client that can
    // connect finds the default sink's monitor.
    server_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                     "--use-pid-file=no", "-L", "module-null-sink", "-L",
                     "module-native-protocol-unix"},
                    dir_.Path("server.log"));
    if (server_ <= 0) return fail("pulseaudio did not start");
    for (int i = 0; i < 100; ++i) {
      if (std::filesystem::exists(socket_) && runQuiet({"/usr/bin/pactl", "info"}) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("pulseaudio did not come up; see " + dir_.Path("server.log"));
  }
  const std::string& Problem() const { return problem_; }
  const std::string& Server() const { return socket_; }

  // Plays a 440 Hz tone into the default sink in the background.
  bool PlayTone(std::chrono::seconds length) {
    std::string file = dir_.Path("tone.raw");
    {
      std::ofstream out(file, std::ios::binary);
      int frames = 48000 * static_cast<int>(length.count());
      for (int i = 0; i < frames; ++i) {
        auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        for (int c = 0; c < 2; ++c) out.write(reinterpret_cast<const char*>(&v), 2);
      }
    }
    pid_t p = spawn({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                     "--channels=2", "--latency-msec=20", file},
                    dir_.Path("pacat.log"));
    if (p <= 0) return false;
    players_.push_back(p);
    return true;
  }

 private:
  bool fail(std::string why) {
    problem_ = std::move(why);
    return false;
  }
  std::vector<std::string> childEnv() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + dir_.path());
    env.push_back("HOME=" + dir_.path());
    return env;
  }
  // Tied to this thread, so a killed test program takes its server along.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log) const {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return -1;
    const std::vector<std::string> env = childEnv();
    const pid_t pid = base::SpawnTied(argv, {.out = out, .err = out}, &env);
    close(out);
    return pid;
  }
  int runQuiet(const std::vector<std::string>& argv) const {
    pid_t p = spawn(argv, dir_.Path("tools.log"));
    if (p <= 0) return -1;
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static void stopChild(pid_t p) {
    kill(p, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(p, nullptr, WNOHANG) == p) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }

  base::TempDir dir_;
  base::ScopedEnv env_;
  std::string socket_, problem_;
  pid_t server_ = -1;
  std::vector<pid_t> players_;
};

}  // namespace platform::audio
