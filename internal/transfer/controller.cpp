/*
 * Moves files both ways between this computer and a browser, at most one upload and one download
 * at a time. An upload goes from its offer through numbered, acknowledged chunks into a temporary
 * file, which is flushed and given its final name at completion. A download starts from a file
 * chooser or a given path, is offered, and then flows in a limited window of unacknowledged
 * chunks. One mutex guards the shared state, and messages are sent while it is held. Either
 * direction can go on from a known chunk after an interruption.
 */
#include "internal/transfer/controller.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/platform/picker/picker.h"
#include "internal/transfer/peer_log.h"
#include "internal/transfer/placing.h"
#include "internal/transfer/protocol.h"

namespace transfer {

namespace {

// Finished uploads are remembered so that a repeated offer or resume gets its "file-saved" again;
// the 33rd pushes out the oldest.
constexpr size_t kCompletedKept = 32;
// 8,388,608 bytes: how much new data gathers before receiveBytes asks the kernel to start writing
// it out.
constexpr int64_t kWriteBackStep = 8 << 20;
// The pause before pumpOutgoing runs again after a message was refused.
constexpr auto kRetryDelay = std::chrono::milliseconds(20);

constexpr const char* kRestricted = "File transfer is unavailable on this computer's sign-in screen.";
constexpr const char* kCantSave =
    "This computer couldn't save to its Downloads folder. Check that it has free space, then try again.";
constexpr const char* kUnsafePath = "This upload path is not safe.";
constexpr const char* kCantPrepare = "This computer couldn't prepare the transfer folder.";
constexpr const char* kWriteFailed =
    "This computer couldn't save the uploaded file. Check that it has free space, then try again.";
constexpr const char* kDiskFull =
    "This computer ran out of free space while saving this file. Free up some space on it, then try again.";
constexpr const char* kEndedEarly = "The upload stopped before the whole file arrived. Try sending it again.";
constexpr const char* kNothingUsable =
    "Nothing you chose can be sent. Choose a file that exists on this computer, or a folder with files in it.";
constexpr const char* kQueueTooLong = "These files' names are too long to send at once. Choose fewer files.";
constexpr const char* kBusy =
    "A file is already downloading from this computer. Wait for it to finish, then try again.";
constexpr const char* kReadFailed =
    "This computer couldn't read the file you chose. Check that it still exists, then try again.";
constexpr const char* kShrank = "The file got smaller while it was downloading. Try again once it has stopped changing.";
constexpr const char* kPickerFailed = "This computer couldn't show a file chooser. Try again.";
constexpr const char* kNoPicker = "This computer can't show a file chooser.";
constexpr const char* kNoZenity = "This computer can't show a file chooser. Install zenity, then try again.";

// The one upload in progress. receivedBytes and nextIndex advance together, after a chunk was
// written in full, so they name a point from which the upload can go on. Until Place has renamed
// the temporary file, let go of this through dropIncoming: a bare reset would leave that file on
// disk.
struct Incoming {
  std::string id;
  int64_t expectedBytes = 0;
  std::string temporaryName;  // in the chain's last folder
  std::string destination;    // likewise
  std::vector<std::string> folders;  // below the transfer folder
  // Its last folder serves as the directory descriptor for creating, placing and unlinking, so
  // these steps work in the folder opened at the offer rather than looking its path up again.
  FolderChain chain;
  Fd file;
  int64_t receivedBytes = 0;
  int64_t nextIndex = 0;
  // The disk filled: what was saved stays for a resume, and chunks already
  // on their way are not held against the upload.
  bool stalled = false;
  int64_t writtenBack = 0;  // bytes whose writing back was started
};

// The one download in progress, kept from its offer until "file-received", a cancel or a failure;
// others are refused meanwhile. sentBytes is also the next read offset: chunks aren't buffered, so
// a refused one is read from the file again.
struct Outgoing {
  std::string id;
  int64_t size = 0;
  Fd file;
  int64_t nextIndex = 0;
  int64_t sentBytes = 0;
  // Also the index of the next acknowledgement accepted: at 3, chunks 0 to 2 are confirmed and
  // index 3 is awaited.
  int64_t acknowledgedChunks = 0;
  int inFlightChunks = 0;
  bool reachedEnd = false;
  bool sentComplete = false;
};

// A file announced in "file-queue" that waits for its "file-start". The browser is sent the id,
// relative name and size; `path` is kept here for opening the file.
struct QueuedFile {
  std::string id;
  std::string path;
  std::string name;
  int64_t size = 0;
};

// Keeps empty elements: "a/b" gives "a" and "b", "a/" gives "a" and "", and "" gives one empty
// string. The result thus has at least one element, which callers rely on when they take back().
std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Run before SafeRelativePath, so that a path written as a\b is checked and split as a/b.
std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A peer's number for the logs: the integer, or what it was instead.
std::string describeInteger(const base::Json& m, const char* key) {
  if (auto v = base::GetInteger(m, key)) return std::to_string(*v);
  auto it = m.find(key);
  if (it == m.end()) return "(missing)";
  return base::Sprintf("(%s)", it->type_name());
}

// Writes all of `data` at `offset`; false with errno set on failure.
bool writeAllAt(int fd, int64_t offset, std::string_view data) {
  // pwrite may take just part of the data, so the loop goes on with the rest at the moved offset.
  // Empty data succeeds without a call.
  while (!data.empty()) {
    ssize_t n = pwrite(fd, data.data(), data.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write of nothing would repeat forever; reported as a full disk, it takes the caller's path
    // for lack of space.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// An exhausted quota counts as a full disk, since freeing space cures both.
bool diskFull(int err) { return err == ENOSPC || err == EDQUOT; }

base::Result<int64_t> fileSystemFree(int dirfd) {
  struct statvfs v{};
  if (fstatvfs(dirfd, &v) != 0) return base::Errorf("fstatvfs: %s", std::strerror(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so space reserved
  // for root is left out.
  return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
}

// A size as people read it: "512 KB", "3.4 MB", "1.2 GB" (binary units,
// as the protocol's "100 MB" is), rounded up.
std::string sizeText(int64_t bytes) {
  constexpr double kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // Rounds up to one decimal, so the space people are told to free is not too little: 1,572,865
  // bytes is just over 1.5 MB and reads "1.6 MB".
  auto up = [](double v) { return std::ceil(v * 10) / 10; };
  if (bytes < kMiB) return base::Sprintf("%d KB", static_cast<int64_t>(std::ceil(static_cast<double>(bytes) / kKiB)));
  if (bytes < kGiB) return base::Sprintf("%.1f MB", up(static_cast<double>(bytes) / kMiB));
  return base::Sprintf("%.1f GB", up(static_cast<double>(bytes) / kGiB));
}

std::string unreadable(int skipped) {
  return base::Sprintf(
      "Nothing you chose can be sent: %s in the folder couldn't be read on this computer. Check that you may open "
      "them, then try again.",
      skipped == 1 ? std::string("1 folder or file") : base::Sprintf("%d folders or files", skipped));
}

std::string notEnoughSpace(int64_t missing) {
  return base::Sprintf(
      "This computer doesn't have enough free space for this file. Free up %s on it, then try again.",
      sizeText(missing));
}

// Up to n bytes at offset, reading again until they came or the file ended;
// nothing on a read error.
std::optional<std::string> readAt(int fd, int64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out.data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    // The end of the file is not an error: the result is shorter than n, or empty, and
    // pumpOutgoing takes an empty one to mean that the file shrank.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Tells whether a relative path stays below its base. An empty path, which lexically_relative
// gives when it finds no relation, counts as outside. Whole elements are compared, so a file named
// "..x" is inside.
bool insideOf(const std::filesystem::path& rel) {
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

// The deepest folder that holds every path, found by climbing from the first path's folder until
// the next path lies below it. For /a/b/x and /a/c/y it starts at /a/b, sees ../c/y, climbs to /a,
// sees c/y and stops.
std::filesystem::path commonRoot(const std::vector<std::string>& paths) {
  if (paths.empty()) return ".";
  std::filesystem::path folder = std::filesystem::path(paths[0]).parent_path();
  for (size_t i = 1; i < paths.size(); i++) {
    for (;;) {
      auto rel = std::filesystem::path(paths[i]).lexically_relative(folder);
      if (insideOf(rel)) break;
      // At the root, parent_path returns the same path; without this test the climb would not end.
      if (!folder.has_parent_path() || folder.parent_path() == folder) return folder;
      folder = folder.parent_path();
    }
  }
  return folder;
}

}  // namespace

// The state behind Controller, held by shared_ptr so that a chooser thread can outlive the
// controller. The methods here expect mu to be held already and must not lock it, as std::mutex
// can't be taken twice by one thread. For the same reason the send callbacks in `o`, which run
// under the lock, must not call back into the controller on that thread.
struct Controller::State {
  ControllerOptions o;
  std::mutex mu;
  std::optional<Incoming> incoming;        // guarded by mu
  std::optional<Outgoing> outgoing;        // guarded by mu
  bool binaryEnabled = false;              // guarded by mu
  int64_t protocolVersion = 0;             // guarded by mu
  std::map<std::string, QueuedFile> pending;      // guarded by mu
  std::map<std::string, base::Json> completed;    // guarded by mu
  std::deque<std::string> completedOrder;         // guarded by mu
  bool retryScheduled = false;             // guarded by mu
  bool restricted = false;                 // guarded by mu
  bool closed = false;                     // guarded by mu
  std::shared_ptr<std::stop_source> pickerCancel;  // guarded by mu
  // Weak, because a shared pointer to itself would keep the state alive forever; the retry timer
  // locks it to learn whether the state still exists.
  std::weak_ptr<State> self;
  std::unique_ptr<PeerLog> peerLog;        // guarded by mu

  bool version2() const { return protocolVersion > 1; }
  // The result is ignored, so a refused message is not repeated. Chunks and "file-complete", which
  // have to get through, call o.SendJSON themselves and schedule a retry.
  void send(const base::Json& m) { o.SendJSON && o.SendJSON(m); }
  void sendError(const std::string& message, const std::string& id = "") {
    base::Json m{{"type", "file-error"}, {"message", message}};
    if (!id.empty()) m["id"] = id;
    send(m);
  }

  // Uploads.
  void acceptIncoming(const base::Json& m);
  void receiveChunk(const base::Json& m);
  void receiveBytes(const std::string& id, int64_t index, std::string_view data, size_t limit, bool anyCase);
  void finishIncoming(const base::Json& m);
  void failIncoming(const std::string& message);
  // Keeps what was saved after the disk filled and tells the browser; false
  // when the file can't be set back to its last whole chunk.
  bool stallIncoming();
  void dropIncoming();
  // Downloads.
  // `skipped`: what the folder's walk could not read, told to the browser.
  void queueFiles(const std::vector<std::string>& paths, const std::string& root, int skipped);
  void startQueued(const base::Json& m);
  void prepareOutgoingID(const std::string& path, const std::string& name, const std::string& id);
  void acknowledgeOutgoing(const base::Json& m);
  void pumpOutgoing();
  void scheduleRetryLocked();
  void failOutgoing(const std::string& message);
  void cancelTransfer(const base::Json& m);
  void resume(const base::Json& m);
  void cancelTransfersLocked();
  void pickerResult(const std::shared_ptr<std::stop_source>& token, bool v2, PickedFiles got);
};

Controller::Controller(ControllerOptions options) : s_(std::make_shared<State>()) {
  // The options go in first: the peer log below takes its clock from them.
  s_->o = std::move(options);
  s_->self = s_;
  s_->peerLog = std::make_unique<PeerLog>(s_->o.Clock ? *s_->o.Clock : base::RealClock());
}

Controller::~Controller() { Close(); }

// Drops the transfers and marks the state closed, so that a late chooser result or retry does
// nothing. It doesn't wait for a chooser thread, which keeps its own reference to the state.
void Controller::Close() {
  std::lock_guard l(s_->mu);
  s_->closed = true;
  s_->cancelTransfersLocked();
}

void Controller::SetBinaryEnabled(bool on) {
  std::lock_guard l(s_->mu);
  s_->binaryEnabled = on;
}

void Controller::SetProtocolVersion(int64_t version) {
  std::lock_guard l(s_->mu);
  // Just two versions are told apart: 0 becomes 1, and 5 becomes 2.
  s_->protocolVersion = version < 2 ? 1 : 2;
}

// Turning the restriction on ends both transfers, the queue and an open chooser. Turning it off
// brings none of them back; the browser has to start again.
void Controller::SetRestricted(bool on) {
  std::lock_guard l(s_->mu);
  if (s_->restricted == on) return;
  s_->restricted = on;
  if (on) s_->cancelTransfersLocked();
}

void Controller::SendFileToBrowser(const std::string& path) {
  std::lock_guard l(s_->mu);
  // The empty id makes prepareOutgoingID create one, and the browser is offered the bare file name
  // without its folders.
  s_->prepareOutgoingID(path, std::filesystem::path(path).filename().string(), "");
}

void Controller::Handle(const base::Json& m) {
  std::string type = base::GetString(m, "type").value_or("");
  {
    // This lock has its own scope because chooseFiles locks mu again. The restriction may change
    // before the second lock below, so the methods that start a transfer test it once more.
    std::lock_guard l(s_->mu);
    if (s_->restricted) {
      // These three tell of transfers that the restriction has already dropped, so they get no
      // error back.
      if (type != "file-cancel" && type != "file-ack" && type != "file-received") s_->sendError(kRestricted);
      return;
    }
  }
  if (type == "file-pick") {
    chooseFiles(base::GetBool(m, "folder").value_or(false));
    return;
  }
  std::lock_guard l(s_->mu);
  State& s = *s_;
  if (type == "file-offer") {
    s.acceptIncoming(m);
  } else if (type == "file-chunk") {
    s.receiveChunk(m);
  } else if (type == "file-complete") {
    s.finishIncoming(m);
  } else if (type == "file-start") {
    s.startQueued(m);
  } else if (type == "file-ready") {
    // A download's first chunk waits for this message. A missing or different id doesn't match and
    // is ignored.
    if (s.outgoing && base::GetString(m, "id") == s.outgoing->id) s.pumpOutgoing();
  } else if (type == "file-ack") {
    s.acknowledgeOutgoing(m);
  } else if (type == "file-received") {
    // Frees the download slot, and the file with it, so that the next "file-start" can be served.
    if (s.outgoing && base::GetString(m, "id") == s.outgoing->id) s.outgoing.reset();
  } else if (type == "file-cancel") {
    // Without an id the cancel means everything, so an open chooser is told to go too. Clearing
    // pickerCancel also makes its late result stale.
    if (!m.contains("id") && s.pickerCancel) {
      s.pickerCancel->request_stop();
      s.pickerCancel.reset();
    }
    s.cancelTransfer(m);
  } else if (type == "file-resume") {
    s.resume(m);
  }
}

void Controller::HandleBinary(std::string_view frame) {
  std::lock_guard l(s_->mu);
  // Unlike in Handle, a frame that comes in while restricted is dropped without an error message.
  if (s_->restricted || s_->closed) return;
  auto c = DecodeBinaryChunk(frame);
  if (!c) {
    // A frame that can't be decoded names no upload, so the one in progress is ended.
    s_->peerLog->Logf("file upload: malformed binary frame (%d bytes)", frame.size());
    s_->failIncoming(kUploadDamaged);
    return;
  }
  // For binary frames the id is compared without regard to letter case; acknowledgements still
  // carry the stored spelling.
  s_->receiveBytes(c->id, c->index, c->data, kBinaryChunkBytes, true);
}

// Uploads.

void Controller::State::acceptIncoming(const base::Json& m) {
  // Tested again, since Handle gave up the lock after its own test.
  if (closed || restricted) return;
  std::string raw = base::GetString(m, "id").value_or("");
  std::string id = ValidIdentifier(raw);
  if (!id.empty()) {
    // The browser may have missed the "file-saved" of this id. Repeating it avoids a second copy
    // of the file.
    if (auto it = completed.find(id); it != completed.end()) {
      send(it->second);
      return;
    }
    // An offer repeated for the upload in progress goes on from the last whole chunk instead of
    // starting over.
    if (incoming && incoming->id == id) {
      send({{"type", "file-ready"}, {"id", id}, {"index", incoming->nextIndex}, {"bytes", incoming->receivedBytes}});
      return;
    }
  }
  auto [name, usable] = SafeFilename(base::GetString(m, "name").value_or(""));
  std::optional<int64_t> size = base::GetInteger(m, "size");
  // Version 2 needs both sides: the offer must name protocol 2 and the session must have been set
  // to it. Otherwise the path is ignored and the smaller set of rules applies.
  bool v2 = base::GetInteger(m, "protocol").value_or(0) == 2 && version2();
  if (v2) {
    std::string path = base::GetString(m, "path").value_or("");
    // A version 2 path replaces both the name and its verdict; with an empty path the plain name
    // stands.
    if (!path.empty()) {
      auto safe = SafeRelativePath(slashes(path));
      usable = safe.has_value();
      name = safe.value_or("");
    }
  }
  int64_t limit = v2 ? kVersion2Limit : kVersion1Limit;
  // Names this computer, or the Windows computers the wire also serves,
  // could not create as they stand are refused like any unusable name.
  usable = usable && UsableOnDisk(name);
  bool valid = !id.empty() && size && *size >= 0 && *size <= limit && usable;
  // An upload stalled on a full disk gives way to a new one; any other
  // upload in progress holds its place.
  if (valid && incoming && incoming->stalled) dropIncoming();
  // Here `incoming` is an upload that is still running, since a stalled one gave way to a valid
  // offer above. An invalid offer leaves a stalled upload in place.
  if (incoming || !valid) {
    peerLog->Logf("file upload rejected: invalid id, name, or size %v", describeInteger(m, "size"));
    // The id is echoed only when it is short enough to be one.
    sendError(base::Sprintf("This file can't be sent to this computer. Choose one file no larger than %s and try again.",
                            LimitText(v2)),
              raw.size() <= 64 ? raw : "");
    return;
  }
  if (base::Error err = base::MakeDirs(o.Directory, 0777)) {
    base::Logf("file upload: could not prepare transfer folder: %v", err);
    sendError(kCantSave, id);
    return;
  }
  // The last element names the file and the ones before it are folders, which OpenBelow creates
  // and opens: "a/b/c.txt" gives the folders a and b and the file c.txt.
  std::vector<std::string> elements = splitPath(name);
  std::string last = elements.back();
  elements.pop_back();
  auto chain = OpenBelow(o.Directory, elements, true);
  if (!chain.ok()) {
    base::Logf("file upload: could not prepare transfer folder: %v", chain.error());
    sendError(base::Is(chain.error(), ErrUnsafePath) ? kUnsafePath : kCantPrepare, id);
    return;
  }
  auto freeBytes = o.FreeSpace ? o.FreeSpace(chain->Last()) : fileSystemFree(chain->Last());
  // When the free space can't be learned the offer goes ahead, and a full disk then shows up in
  // receiveBytes. Equal sizes pass: 100 bytes fit into 100 free ones.
  if (freeBytes.ok() && *freeBytes < *size) {
    base::Logf("file upload rejected: %d bytes offered, %d free", *size, *freeBytes);
    // OpenBelow may just have made these folders, so a refusal takes the empty ones away again.
    RemoveEmptyParents(*chain);
    sendError(notEnoughSpace(*size - *freeBytes), id);
    return;
  }
  Incoming in;
  in.id = id;
  in.expectedBytes = *size;
  in.folders = elements;
  in.chain = std::move(*chain);
  // The data gathers under a hidden random name in the destination's own folder, so finishing
  // takes a change of name there and not a copy.
  in.temporaryName = "." + RandomUUID(false) + ".part";
  // O_EXCL and O_NOFOLLOW make the open fail if something, even a symbolic link, already has this
  // name.
  in.file = Fd(openat(in.chain.Last(), in.temporaryName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!in.file) {
    base::Logf("file upload: could not create temporary file: %v", base::Error::New(std::strerror(errno)));
    RemoveEmptyParents(in.chain);
    sendError(kCantSave, id);
    return;
  }
  // Chosen now but not reserved: finishIncoming has to cope with someone taking it meanwhile.
  in.destination = UniqueDestination(in.chain.Last(), last);
  incoming = std::move(in);
  send({{"type", "file-ready"}, {"id", id}});
}

void Controller::State::receiveChunk(const base::Json& m) {
  std::optional<int64_t> index = base::GetInteger(m, "index");
  std::string data = base::GetString(m, "data").value_or("");
  // Stays empty when the text is too long or isn't base64; the check below then ends the upload.
  std::optional<std::string> bytes;
  // A chunk's text is never longer than its base64 form.
  if (data.size() <= (kJSONChunkBytes + 2) / 3 * 4) {
    auto decoded = base::DecodeBase64(data);
    if (decoded.ok()) bytes = std::move(*decoded);
  }
  // The order matters: `incoming` is tested before its id is read. A chunk that doesn't fit ends
  // the upload in progress, and failIncoming does nothing when there is none.
  if (!incoming || base::GetString(m, "id") != incoming->id || !index || !bytes) {
    peerLog->Logf("file upload: malformed or out-of-order text chunk %v", describeInteger(m, "index"));
    failIncoming(kUploadDamaged);
    return;
  }
  receiveBytes(incoming->id, *index, *bytes, kJSONChunkBytes, false);
}

// The common end of text and binary chunks. It sorts a chunk by its index: below nextIndex it was
// saved before, equal to it is the one to write, and above it is an error unless the upload is
// stalled. receiveChunk passes incoming->id itself by reference, so `id` must not be read once
// failIncoming has run.
void Controller::State::receiveBytes(const std::string& id, int64_t index, std::string_view data, size_t limit,
                                     bool anyCase) {
  auto same = [&](const std::string& a) {
    return a.size() == id.size() && (anyCase ? std::equal(a.begin(), a.end(), id.begin(), [](char x, char y) {
                                                 return std::tolower(static_cast<unsigned char>(x)) ==
                                                        std::tolower(static_cast<unsigned char>(y));
                                               })
                                             : a == id);
  };
  // A chunk sent again, perhaps because its acknowledgement got lost, is acknowledged but not
  // written. With nextIndex at 5, index 3 ends here.
  if (incoming && same(incoming->id) && index >= 0 && index < incoming->nextIndex) {
    send({{"type", "file-ack"}, {"id", incoming->id}, {"index", index}});
    return;
  }
  // After the disk filled, the chunks that were on their way come in
  // beyond the resume point: they are dropped until the browser resumes.
  if (incoming && incoming->stalled && same(incoming->id) && index > incoming->nextIndex) return;
  if (!incoming || !same(incoming->id) || index != incoming->nextIndex || data.size() > limit ||
      incoming->receivedBytes + static_cast<int64_t>(data.size()) > incoming->expectedBytes) {
    peerLog->Logf("file upload: malformed or out-of-order chunk %d", index);
    failIncoming(kUploadDamaged);
    return;
  }
  if (!writeAllAt(incoming->file.get(), incoming->receivedBytes, data)) {
    // Saved at once, as logging may change errno before it is examined.
    int err = errno;
    base::Logf("file upload: write failed: %v", base::Error::New(std::strerror(err)));
    if (diskFull(err) && stallIncoming()) return;
    failIncoming(kWriteFailed);
    return;
  }
  // The chunk at the resume point has been written, so there is room again and the strict order
  // applies from here on.
  incoming->stalled = false;
  incoming->receivedBytes += static_cast<int64_t>(data.size());
  // Writing back starts as the data comes, so the flush before "file-saved"
  // waits only for the last few mebibytes.
  if (incoming->receivedBytes - incoming->writtenBack >= kWriteBackStep) {
    (void)sync_file_range(incoming->file.get(), incoming->writtenBack, incoming->receivedBytes - incoming->writtenBack,
                          SYNC_FILE_RANGE_WRITE);
    // Advances even if the call above failed: it merely gives the kernel a head start, and the
    // fsync in finishIncoming covers the whole file.
    incoming->writtenBack = incoming->receivedBytes;
  }
  incoming->nextIndex++;
  send({{"type", "file-ack"}, {"id", incoming->id}, {"index", index}});
}

void Controller::State::finishIncoming(const base::Json& m) {
  if (!incoming || base::GetString(m, "id") != incoming->id) return;
  // receiveBytes never lets the count exceed the expected size, so a difference here means that
  // bytes are still to come.
  if (incoming->receivedBytes != incoming->expectedBytes) {
    peerLog->Logf("file upload ended early: %d of %d bytes", incoming->receivedBytes, incoming->expectedBytes);
    failIncoming(kEndedEarly);
    return;
  }
  base::Error err;
  // The data reaches the disk before the file gets its name, and the name
  // before the browser hears "saved": a power cut can't leave an empty file.
  // A failed flush may have lost pages already written, so the upload
  // can't go on from what seems saved.
  if (fsync(incoming->file.get()) != 0) {
    int e = errno;
    base::Logf("file upload: could not flush file: %s", std::strerror(e));
    failIncoming(diskFull(e) ? kDiskFull : kWriteFailed);
    return;
  }
  // Closed before it is placed, so that an error reported by close still keeps the file from
  // getting its final name.
  if (!err && incoming->file.Close() != 0) err = base::Errorf("close: %s", std::strerror(errno));
  int dir = incoming->chain.Last();
  if (!err) {
    err = Place(dir, incoming->temporaryName, incoming->destination);
    if (base::Is(err, ErrExists)) {
      // Someone took the name since the offer: the next free one.
      incoming->destination = UniqueDestination(dir, incoming->destination);
      err = Place(dir, incoming->temporaryName, incoming->destination);
    }
  }
  // By now the file may be closed already, which dropIncoming allows for before it removes the
  // temporary name.
  if (err) {
    base::Logf("file upload: could not move file into place: %v", err);
    failIncoming(kWriteFailed);
    return;
  }
  // The path is rebuilt from the folders and the name really used, which may differ from the
  // offered one, below the folder as people are shown it.
  std::string rel;
  for (const auto& f : incoming->folders) rel += f + "/";
  rel += incoming->destination;
  base::Json saved{{"type", "file-saved"},
                   {"id", incoming->id},
                   {"name", incoming->destination},
                   {"path", (std::filesystem::path(o.DisplayDirectory) / rel).string()}};
  // Copied out before the reset destroys it.
  std::string id = incoming->id;
  incoming.reset();
  // An offer whose id is in `completed` is answered from there and starts no upload, so
  // completedOrder holds each id once and both containers shrink together.
  completed[id] = saved;
  completedOrder.push_back(id);
  if (completedOrder.size() > kCompletedKept) {
    completed.erase(completedOrder.front());
    completedOrder.pop_front();
  }
  send(saved);
}

bool Controller::State::stallIncoming() {
  // A write cut short leaves bytes beyond the last whole chunk.
  if (ftruncate(incoming->file.get(), incoming->receivedBytes) != 0) return false;
  incoming->stalled = true;
  sendError(kDiskFull, incoming->id);
  return true;
}

// Removes what an unfinished upload left behind. The temporary file goes first, because its folder
// can't be empty while it is there, and `incoming` goes last, because both steps need its folder
// chain.
void Controller::State::dropIncoming() {
  if (!incoming) return;
  if (incoming->file) incoming->file.reset();
  unlinkat(incoming->chain.Last(), incoming->temporaryName.c_str(), 0);
  RemoveEmptyParents(incoming->chain);
  incoming.reset();
}

void Controller::State::failIncoming(const std::string& message) {
  if (!incoming) return;
  // dropIncoming destroys the id that the message still needs.
  std::string id = incoming->id;
  dropIncoming();
  sendError(message, id);
}

// Downloads.

void Controller::chooseFiles(bool folder) {
  // Identifies this chooser: pickerResult accepts a result just when pickerCancel still holds the
  // same pointer.
  std::shared_ptr<std::stop_source> token;
  bool v2 = false;
  {
    std::lock_guard l(s_->mu);
    if (s_->closed || s_->restricted) return;
    if (!s_->o.PickFile && !s_->o.PickFiles) {
      s_->sendError(kNoPicker);
      return;
    }
    // Asks the chooser that is still open to close. Replacing the token below is what makes its
    // result be dropped, however late it comes.
    if (s_->pickerCancel) s_->pickerCancel->request_stop();
    token = std::make_shared<std::stop_source>();
    s_->pickerCancel = token;
    v2 = s_->version2();
  }
  // The previous chooser was told to go; its late result is dropped. No
  // chooser is waited for here or at the end: a folder's walk may take long
  // on a slow file system, and the caller is the agent's loop. The thread
  // holds the state it needs.
  std::thread([s = s_, token, v2, folder] {
    // The chooser runs without the lock, so transfers go on while it is open; the lock is taken
    // again for its result.
    PickedFiles got;
    if (v2 && s->o.PickFiles) {
      got = s->o.PickFiles(folder, token->get_token());
    } else if (s->o.PickFile) {
      PickedFile one = s->o.PickFile(token->get_token());
      got.chosen = one.chosen;
      got.error = one.error;
      if (one.chosen) got.paths.push_back(one.path);
    }
    std::lock_guard l(s->mu);
    s->pickerResult(token, v2, std::move(got));
  }).detach();
}

// Takes a chooser's result under the lock. `v2` is the version at the time the chooser was opened
// and decides between a queue of files and a single offer.
void Controller::State::pickerResult(const std::shared_ptr<std::stop_source>& token, bool v2, PickedFiles got) {
  // The token differs after a newer chooser, a cancel, a restriction or Close; each of them
  // replaced or cleared it.
  if (pickerCancel != token || closed) return;
  pickerCancel.reset();
  if (got.error) {
    base::Logf("file picker: %v", got.error);
    sendError(base::Is(got.error, platform::picker::ErrNotInstalled) ? kNoZenity : kPickerFailed);
    return;
  }
  // A folder chosen with nothing to send is a choice, not a cancel.
  if (!got.chosen || (got.paths.empty() && (!v2 || got.root.empty()))) {
    send({{"type", "file-cancelled"}});
    return;
  }
  if (got.skipped > 0) base::Logf("file picker: skipped %d folders or files that could not be read", got.skipped);
  if (v2) {
    // An empty list with a root gets this far, and queueFiles then tells the browser why nothing
    // can be sent.
    queueFiles(got.paths, got.root, got.skipped);
  } else {
    prepareOutgoingID(got.paths.front(), std::filesystem::path(got.paths.front()).filename().string(), "");
  }
}

void Controller::State::queueFiles(const std::vector<std::string>& paths, const std::string& root, int skipped) {
  // The new files count together with those still waiting, and one too many refuses the whole
  // choice rather than cutting it short.
  if (paths.size() + pending.size() > static_cast<size_t>(kMaxFiles)) {
    sendError(base::Sprintf(kTooManyFilesFormat, kMaxFiles));
    return;
  }
  // Names are made relative to the parent of a chosen folder, so they begin with the folder's own
  // name: for root /data/photos the base is /data and a file becomes photos/a.jpg. Loose files are
  // named from their common folder.
  std::filesystem::path base =
      root.empty() ? commonRoot(paths) : std::filesystem::path(root).lexically_normal().parent_path();
  // A trailing slash survives lexically_normal as an empty last element. For /data/photos/ the
  // first parent is /data/photos, so it takes a second step to reach /data.
  if (!root.empty() && std::filesystem::path(root).lexically_normal().filename().empty())
    base = std::filesystem::path(root).lexically_normal().parent_path().parent_path();
  std::vector<QueuedFile> queued;
  base::Json items = base::Json::array();
  for (const std::string& p : paths) {
    struct stat st{};
    // lstat doesn't follow links, so a symbolic link is passed over like a folder or device. Files
    // left out in this loop are not added to `skipped`.
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kVersion2Limit) continue;
    std::filesystem::path rel = std::filesystem::path(p).lexically_relative(base);
    if (!insideOf(rel)) continue;
    auto name = SafeRelativePath(slashes(rel.generic_string()));
    if (!name) continue;
    QueuedFile q{RandomUUID(true), p, *name, static_cast<int64_t>(st.st_size)};
    items.push_back({{"id", q.id}, {"name", splitPath(*name).back()}, {"path", *name}, {"size", q.size}});
    queued.push_back(std::move(q));
  }
  if (queued.empty()) {
    sendError(skipped > 0 ? unreadable(skipped) : kNothingUsable);
    return;
  }
  base::Json queue{{"type", "file-queue"}, {"items", std::move(items)}, {"protocol", 2}};
  if (skipped > 0) queue["skipped"] = skipped;
  // Measured on the finished message and before `pending` is touched, so a refusal leaves no
  // entries that the browser has not heard of.
  if (base::DumpCompact(queue).size() > kMaxQueueBytes) {
    sendError(kQueueTooLong);
    return;
  }
  // std::move is just a cast until the assignment happens, so q.id is still whole when it serves
  // as the key.
  for (auto& q : queued) pending[q.id] = std::move(q);
  send(queue);
}

void Controller::State::startQueued(const base::Json& m) {
  auto id = base::GetString(m, "id");
  if (!id) return;
  auto it = pending.find(*id);
  // While another download runs, the entry stays in `pending`, so the browser can ask for it again
  // later.
  if (it == pending.end() || outgoing) return;
  QueuedFile q = std::move(it->second);
  // Taken out of the queue before the file is opened; a file that turns out unusable doesn't go
  // back in.
  pending.erase(it);
  prepareOutgoingID(q.path, q.name, q.id);
}

// Opens and checks a file, then offers it; the data waits for "file-ready". A queued file is
// checked afresh because it may have changed since it was chosen, and the offer carries its
// present size.
void Controller::State::prepareOutgoingID(const std::string& path, const std::string& name, const std::string& id) {
  if (closed || restricted) return;
  if (outgoing) {
    sendError(kBusy);
    return;
  }
  int64_t limit = version2() ? kVersion2Limit : kVersion1Limit;
  base::Error err;
  // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. fstat on the open
  // descriptor then makes sure that the file checked is the one that will be read.
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!file) {
    err = base::Error::New(std::strerror(errno));
  } else if (fstat(file.get(), &st) != 0) {
    err = base::Error::New(std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Error::New("not a regular file");
  } else if (st.st_size > limit) {
    err = base::Errorf("larger than %d bytes", limit);
  }
  auto safe = SafeRelativePath(slashes(name));
  if (!err && !safe) err = base::Error::New("unusable name");
  if (err) {
    base::Logf("file download refused: %q (%v)", path, err);
    sendError(base::Sprintf("Choose a regular file no larger than %s.", LimitText(version2())));
    return;
  }
  Outgoing out;
  // A queued file keeps the id from "file-queue", so the browser can match the offer to its entry.
  out.id = id.empty() ? RandomUUID(true) : id;
  out.size = st.st_size;
  out.file = std::move(file);
  base::Json offer{{"type", "file-offer"},
                   {"id", out.id},
                   {"name", splitPath(*safe).back()},
                   {"size", out.size},
                   {"direction", "download"}};
  if (version2()) {
    offer["path"] = *safe;
    offer["protocol"] = 2;
  }
  // Stored before the offer goes out, so the state is complete by the time an answer can come.
  outgoing = std::move(out);
  send(offer);
}

void Controller::State::acknowledgeOutgoing(const base::Json& m) {
  auto index = base::GetInteger(m, "index");
  if (!index || !outgoing || base::GetString(m, "id") != outgoing->id) return;
  // Acknowledgements count in order: with 4 awaited, a repeated 3 or an early 5 changes nothing.
  if (*index != outgoing->acknowledgedChunks) return;
  outgoing->acknowledgedChunks++;
  // Kept from going below zero, as a resume sets the count to 0 while acknowledgements of earlier
  // chunks may still come in.
  outgoing->inFlightChunks = std::max(0, outgoing->inFlightChunks - 1);
  pumpOutgoing();
}

// Sends chunks until the window is full or the file is read to its end, then "file-complete" once
// the last chunk is acknowledged. It is called again for each accepted acknowledgement,
// "file-ready", resume and retry. With two chunks and room for both, it sends 0 and 1, and the
// acknowledgement of 1 brings on the completion.
void Controller::State::pumpOutgoing() {
  if (!outgoing) return;
  bool binary = binaryEnabled && o.SendBinary;
  // kBinaryWindow applies to binary frames that aren't relayed; relayed ones and JSON chunks get
  // kNarrowWindow.
  int window = binary && !o.RelayedBinary ? kBinaryWindow : kNarrowWindow;
  size_t chunk = binary ? kBinaryChunkBytes : kJSONChunkBytes;
  Outgoing& out = *outgoing;
  while (out.inFlightChunks < window && !out.reachedEnd) {
    int64_t remaining = out.size - out.sentBytes;
    // An empty file gets here at once, so its completion is sent without any chunk.
    if (remaining <= 0) {
      out.reachedEnd = true;
      break;
    }
    auto bytes = readAt(out.file.get(), out.sentBytes, std::min<size_t>(chunk, static_cast<size_t>(remaining)));
    if (!bytes) {
      // This destroys what `out` refers to, so the function has to return without touching it
      // again.
      failOutgoing(kReadFailed);
      return;
    }
    // The file ended before its offered size. A shorter but not empty read is still sent, and the
    // next read then comes here.
    if (bytes->empty()) {
      failOutgoing(kShrank);
      return;
    }
    bool sent;
    if (binary) {
      auto frame = EncodeBinaryChunk(out.id, out.nextIndex, *bytes);
      sent = frame && o.SendBinary(*frame);
    } else {
      sent = o.SendJSON &&
             o.SendJSON({{"type", "file-chunk"}, {"id", out.id}, {"index", out.nextIndex}, {"data", base::Base64(*bytes)}});
    }
    if (!sent) {
      // Read again from the same place when the retry comes.
      scheduleRetryLocked();
      return;
    }
    // Counted after a successful send, so that a retry repeats the same index and offset.
    out.nextIndex++;
    out.sentBytes += static_cast<int64_t>(bytes->size());
    out.inFlightChunks++;
  }
  // sentComplete keeps a later call from sending the completion twice; the download itself stays
  // until "file-received", so a resume is still possible.
  if (out.reachedEnd && out.inFlightChunks == 0 && !out.sentComplete) {
    if (o.SendJSON && o.SendJSON({{"type", "file-complete"}, {"id", out.id}})) {
      out.sentComplete = true;
    } else {
      scheduleRetryLocked();
    }
  }
}

void Controller::State::scheduleRetryLocked() {
  // One timer is enough however many sends fail before it fires. Without o.After there is no
  // timer, and sending goes on at the next message that pumps.
  if (retryScheduled || !o.After) return;
  retryScheduled = true;
  // The callback locks mu, which is held here, so After has to run it later and not from within
  // this call.
  o.After(kRetryDelay, [weak = self] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard l(s->mu);
    s->retryScheduled = false;
    if (!s->closed) s->pumpOutgoing();
  });
}

void Controller::State::failOutgoing(const std::string& message) {
  if (!outgoing) return;
  std::string id = outgoing->id;
  outgoing.reset();
  sendError(message, id);
}

// With an id this ends whatever bears it, be it queued, uploading or downloading; without one it
// ends them all. Finished uploads stay in `completed`.
void Controller::State::cancelTransfer(const base::Json& m) {
  auto id = base::GetString(m, "id");
  if (id) {
    pending.erase(*id);
  } else {
    pending.clear();
  }
  if (incoming && (!id || incoming->id == *id)) dropIncoming();
  if (outgoing && (!id || outgoing->id == *id)) outgoing.reset();
}

void Controller::State::resume(const base::Json& m) {
  std::string id = base::GetString(m, "id").value_or("");
  // For an upload the browser is told where to go on, or that the file is already saved. An
  // unknown id gets no answer.
  if (base::GetString(m, "direction") == "upload") {
    if (auto it = completed.find(id); it != completed.end()) {
      send(it->second);
    } else if (incoming && incoming->id == id) {
      send({{"type", "file-ready"}, {"id", id}, {"index", incoming->nextIndex}, {"bytes", incoming->receivedBytes}});
    }
    return;
  }
  auto index = base::GetInteger(m, "index", 0);
  auto bytes = base::GetInteger(m, "bytes", 0);
  if (!outgoing || outgoing->id != id || !index || !bytes || *bytes > outgoing->size) return;
  Outgoing& out = *outgoing;
  // The chunk size in use now, which may differ from the one before the interruption, so the
  // position is checked against it.
  const int64_t c = binaryEnabled && o.SendBinary ? kBinaryChunkBytes : kJSONChunkBytes;
  bool atEnd = *bytes == out.size;
  // Chunks start at multiples of c, so another position makes sense just at the end of the file,
  // after a short last chunk.
  if (*bytes % c != 0 && !atEnd) return;
  // The index must agree with the byte count. With c = 4 and a size of 10, 8 bytes go with index
  // 2, and 10 bytes with 10 / 4 + 1 = 3. With a size of 8, the end goes with index 2 and nothing
  // is added.
  if (*index != *bytes / c + (atEnd && *bytes % c != 0 ? 1 : 0)) return;
  // Everything before the resume point counts as acknowledged and nothing as in flight, so the
  // window starts out empty.
  out.nextIndex = out.acknowledgedChunks = *index;
  out.sentBytes = *bytes;
  out.inFlightChunks = 0;
  out.reachedEnd = atEnd;
  // Lets the completion go out again if the browser missed it: a resume at the end sends it
  // without further chunks.
  out.sentComplete = false;
  send({{"type", "file-ready"}, {"id", id}, {"index", *index}, {"bytes", *bytes}});
  pumpOutgoing();
}

// Ends the chooser, both transfers and the queue, for Close and SetRestricted, which hold the
// lock. The finished uploads are forgotten too, so a later offer with one of their ids is treated
// as new.
void Controller::State::cancelTransfersLocked() {
  if (pickerCancel) {
    pickerCancel->request_stop();
    pickerCancel.reset();
  }
  dropIncoming();
  outgoing.reset();
  pending.clear();
  completed.clear();
  completedOrder.clear();
}

}  // namespace transfer
