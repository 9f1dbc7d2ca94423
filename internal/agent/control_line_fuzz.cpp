// What a local client writes to the control socket: the line reader splits
// it into lines of at most kMaxRequestLine bytes, exactly at the line feeds
// and nowhere else, and stops only at the end (ErrEndOfInput) or at an
// over-long line (ErrLineTooLong); a request line that parses gives the same
// request again once written back.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "internal/agent/control.h"
#include "internal/base/fuzz_driver.h"
#include "internal/base/json.h"

namespace {

void checkRequest(const std::string& line) {
  auto req = agent::RequestFromJson(line);
  if (!req.ok()) return;
  std::string written = base::DumpCompact(agent::RequestToJson(*req));
  auto again = agent::RequestFromJson(written);
  if (!again.ok()) FuzzFail("a written request does not parse");
  if (base::DumpCompact(agent::RequestToJson(*again)) != written) FuzzFail("a request changed in a round trip");
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() { return {}; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("control-lines", MFD_CLOEXEC);
  if (fd < 0) FuzzFail("memfd_create failed");
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) FuzzFail("memfd write failed");
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) FuzzFail("memfd seek failed");

  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  agent::LineReader lines(fd, agent::kMaxRequestLine);
  base::Error end;
  for (;;) {
    auto line = lines.Next();
    if (!line.ok()) {
      end = line.error();
      break;
    }
    if (line->size() > agent::kMaxRequestLine) FuzzFail("a line longer than the limit");
    size_t lf = in.find('\n', at);
    if (lf == std::string_view::npos) FuzzFail("a line without its line feed");
    std::string_view raw = in.substr(at, lf - at);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw != *line) FuzzFail("a line differs from the bytes before its line feed");
    at = lf + 1;
    checkRequest(*line);
  }
  close(fd);
  size_t lf = in.find('\n', at);
  size_t rest = (lf == std::string_view::npos ? size : lf) - at;
  if (lf != std::string_view::npos && rest <= agent::kMaxRequestLine) FuzzFail("stopped before a line within the limit");
  bool tooLong = rest > agent::kMaxRequestLine;
  if (end.Text() != (tooLong ? agent::ErrLineTooLong : agent::ErrEndOfInput).Text()) FuzzFail("stopped with the wrong error");
  return 0;
}
