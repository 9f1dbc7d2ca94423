// The one reader of standard input during "add": each Enter either opens the
// approval link (while one is set) or hands the typed line to whoever waits
// for an answer.
//
//   cli::LineRouter router(0, [](const std::string& url) { openInBrowser(url); });
//   router.OpenOnEnter(url);            // Enter opens the page
//   router.StopOpening();               // from now on lines are answers
//   std::optional<std::string> answer = router.Next();   // nullopt: input ended
//
// A last line without a line feed is still delivered before the end. A line
// longer than 4096 bytes is cut to its first 4096 (and is then no answer).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace cli {

class LineRouter {
 public:
  LineRouter(int fd, std::function<void(const std::string& link)> open);
  // Stops the reader; blocked Next calls return nullopt.
  ~LineRouter();
  LineRouter(const LineRouter&) = delete;
  LineRouter& operator=(const LineRouter&) = delete;

  // Starts the reader the first time.
  void Read();
  void OpenOnEnter(const std::string& link);
  void StopOpening();
  // The next typed line, line feed included when it had one; nullopt once
  // input has ended.
  std::optional<std::string> Next();

 private:
  void reader(std::stop_token stop);
  // Hands one line over and waits until it is taken; false when stopping.
  bool deliver(std::string line, const std::stop_token& stop);

  const int fd_;
  const std::function<void(const std::string&)> open_;
  int wake_[2] = {-1, -1};  // written to stop the reader's poll

  std::mutex mu_;
  std::condition_variable cv_;
  std::string link_;                 // guarded by mu_
  std::optional<std::string> slot_;  // guarded by mu_; the line being handed over
  bool ended_ = false;               // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::once_flag started_;
  std::jthread thread_;  // the reader
};

}  // namespace cli
