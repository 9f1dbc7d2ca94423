// The computer's side of file transfer against recording senders that can
// refuse, a manual timer and a real transfer folder.
#include "internal/transfer/controller.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/testing.h"
#include "internal/platform/picker/picker.h"
#include "internal/transfer/protocol.h"

// Every fsync of the process passes here first, so a test can see what was
// flushed and when.
namespace transfer {
namespace {
// Empty means the hook is off. It runs on whichever thread calls fsync, inside that call, so what
// it captures must outlive the test's last flush.
std::function<void(int fd)> onFsync;  // set by one test at a time
}  // namespace
}  // namespace transfer

// Defined in the test program, this takes the place of the C library's function of the same name
// for the code linked here. It goes to the kernel through syscall because calling fsync by name
// would recurse without end. The result and errno come back as the kernel call leaves them. An
// fdatasync would not pass through here.
extern "C" int fsync(int fd) {
  if (transfer::onFsync) transfer::onFsync(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace transfer {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId2 = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
// One text covers chunks that are malformed, out of order, beyond the size or under another id, so
// the tests expecting it tell these causes apart by their case name, not by the message.
constexpr const char* kDamaged = "The upload was damaged on the way to this computer. Try sending the file again.";

// Every file below `dir`, relative, folders with a trailing "/".
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that was not created gives the same empty list as one that was emptied, so "leaves
  // nothing" checks hold in both cases.
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    // is_directory follows links, so the is_symlink test is what lists a link to a folder as a
    // plain entry. The iterator doesn't descend into such links by default.
    out.push_back(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
  }
  // Directory order is unspecified; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// Drives one controller from the test's own thread and records what it sends. Picker answers come
// from other threads, so sent and frames are guarded by mu, and a test that picks waits with
// WaitSent. Timers are stored, not run, until RunTimers. Replies to uploads are there as soon as
// Send returns, so those tests read Last directly.
class ControllerTest : public ::testing::Test {
 public:
  ControllerTest() { Make(); }

  // Options are read when the controller is built, so a test that changes realFreeSpace must call
  // Make again. The new controller is built before the assignment destroys the one it replaces.
  void Make() {
    ControllerOptions o;
    o.Directory = dl.path() + "/Tavilo Transfers";
    o.DisplayDirectory = "Downloads/Tavilo Transfers";
    // Runs under the controller's lock, so it may record and notify but must not call into c.
    // Returning false stands for a channel that refuses the message, which is then not recorded.
    o.SendJSON = [this](const base::Json& m) {
      std::lock_guard l(mu);
      if (refuseJSON) return false;
      sent.push_back(m);
      cv.notify_all();
      return true;
    };
    o.SendBinary = [this](std::string_view b) {
      std::lock_guard l(mu);
      if (refuseBinary) return false;
      frames.emplace_back(b);
      return true;
    };
    // Keeps the delay beside the callback so a test can check it without waiting. The function
    // handed back does nothing, so an entry stays in timers until RunTimers takes it.
    o.After = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      timers.push_back({d, std::move(fn)});
      return [] {};
    };
    // Both choosers answer from picked, this one with the first path alone. It is read on the
    // picker's thread, so a test must set picked before it sends "file-pick".
    o.PickFile = [this](std::stop_token) {
      PickedFile f;
      f.path = picked.paths.empty() ? "" : picked.paths[0];
      f.chosen = picked.chosen;
      f.error = picked.error;
      return f;
    };
    o.PickFiles = [this](bool, std::stop_token) { return picked; };
    if (!realFreeSpace) {
      // Reads freeBytes at each call, so a test can change the free space without a new
      // controller. The default of 2^50 bytes is above the 1 TB upload limit, so space refuses
      // nothing until a test lowers it.
      o.FreeSpace = [this](int) -> base::Result<int64_t> { return freeBytes; };
    }
    o.Clock = &clock;
    c = std::make_unique<Controller>(std::move(o));
  }
  void Send(base::Json m) { c->Handle(m); }
  // Empties the record, so that later checks see just what was sent after this call.
  std::vector<base::Json> Take() {
    std::lock_guard l(mu);
    return std::exchange(sent, {});
  }
  base::Json Last() {
    std::lock_guard l(mu);
    return sent.empty() ? base::Json() : sent.back();
  }
  // Waits for the picker thread's answer.
  base::Json WaitSent() {
    std::unique_lock l(mu);
    // Returns at once if anything is already recorded, so call Take before the pick whose answer
    // is wanted. The limit of 20 seconds turns a missing answer into a failed check instead of a
    // hang.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return !sent.empty(); });
    return sent.empty() ? base::Json() : sent.back();
  }
  std::string Dir() { return dl.path() + "/Tavilo Transfers"; }
  void Offer(const std::string& id, const std::string& name, int64_t size) {
    Send({{"type", "file-offer"}, {"id", id}, {"name", name}, {"size", size}});
  }
  void Chunk(const std::string& id, int64_t index, const std::string& data) {
    Send({{"type", "file-chunk"}, {"id", id}, {"index", index}, {"data", base::Base64(data)}});
  }
  void RunTimers() {
    // The list is taken out before the callbacks run. One that sets a new timer appends to the
    // emptied member, which leaves this loop's list untouched and holds the new timer for the next
    // RunTimers.
    auto t = std::exchange(timers, {});
    for (auto& [d, fn] : t) fn();
  }

  base::TempDir dl;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Json> sent;      // guarded by mu
  std::vector<std::string> frames;   // guarded by mu
  bool refuseJSON = false, refuseBinary = false;
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
  PickedFiles picked;
  int64_t freeBytes = int64_t{1} << 50;
  bool realFreeSpace = false;  // ask the file system, not freeBytes
  base::FakeClock clock;
  // Declared last so that it is destroyed first, while the mutex, the records and the folder its
  // callbacks use still exist.
  std::unique_ptr<Controller> c;
};

TEST_F(ControllerTest, UploadOverTextAndBinaryChunks) {
  // Together 30,100 bytes. The first attempt sends 30,000 in one text chunk and fails. The second
  // sends 24,576 as text and the other 5,424 + 100 = 5,524 in a binary frame, which shows that one
  // upload may mix both forms under one run of indexes.
  std::string a(30000, 'a'), b(100, 'b');
  Offer(kId, "notes.txt", 30100);
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ready"}, {"id", kId}}));
  Chunk(kId, 0, a);
  EXPECT_EQ(Last()["type"], "file-error") << "text chunks hold at most 24,576 bytes";
  EXPECT_EQ(tree(Dir()), std::vector<std::string>{}) << "the partial file is removed";

  Offer(kId, "notes.txt", 30100);
  Chunk(kId, 0, a.substr(0, 24576));
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ack"}, {"id", kId}, {"index", 0}}));
  // The binary frame's id is upper case; it still matches the lower-case offer.
  c->HandleBinary(*EncodeBinaryChunk(kId, 1, a.substr(24576) + b));
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ack"}, {"id", kId}, {"index", 1}}));
  // Index 1 was stored already, so it counts as a repeat whatever its data. Writing "zz" would
  // make 30,102 bytes and spoil the file; refusing it would end an upload whose sender had merely
  // missed an acknowledgement.
  Chunk(kId, 1, "zz");
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ack"}, {"id", kId}, {"index", 1}})) << "a repeat is acknowledged again";
  Send({{"type", "file-complete"}, {"id", kId}});
  EXPECT_EQ(Last(), (base::Json{{"type", "file-saved"},
                                {"id", kId},
                                {"name", "notes.txt"},
                                {"path", "Downloads/Tavilo Transfers/notes.txt"}}));
  EXPECT_EQ(*base::ReadFile(Dir() + "/notes.txt"), a + b) << "the repeat was not written";
  EXPECT_EQ(tree(Dir()), std::vector<std::string>{"notes.txt"});

  // The same offer again is answered with the same result and stores nothing.
  Take();
  Offer(kId, "notes.txt", 30100);
  // A resume of a finished upload gets the saved result too, so a browser that missed "file-saved"
  // can learn the outcome either way.
  Send({{"type", "file-resume"}, {"id", kId}, {"direction", "upload"}});
  auto again = Take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["type"], "file-saved");
  EXPECT_EQ(again[1], again[0]);

  // A name already present gets the next number; an empty file needs no chunk.
  Offer(kId2, "notes.txt", 0);
  Send({{"type", "file-complete"}, {"id", kId2}});
  EXPECT_EQ(Last()["name"], "notes 2.txt");
  EXPECT_EQ(*base::ReadFile(Dir() + "/notes 2.txt"), "");
}

TEST_F(ControllerTest, FoldersOfVersionTwoAndANameTakenMeanwhile) {
  c->SetProtocolVersion(2);
  // The backslash separates folders just as the slash does, and the stored name comes from the end
  // of the path, not from "x".
  Send({{"type", "file-offer"}, {"id", kId}, {"name", "x"}, {"path", "Trip\\day 1/a.jpg"}, {"size", 3}, {"protocol", 2}});
  ASSERT_EQ(Last()["type"], "file-ready");
  Chunk(kId, 0, "abc");
  // Takes the name after the offer was accepted. The free name therefore has to be settled at
  // "file-complete", or the other file would be overwritten.
  ASSERT_FALSE(base::WriteFileAtomic(Dir() + "/Trip/day 1/a.jpg", "theirs"));
  Send({{"type", "file-complete"}, {"id", kId}});
  EXPECT_EQ(Last()["name"], "a 2.jpg");
  EXPECT_EQ(Last()["path"], "Downloads/Tavilo Transfers/Trip/day 1/a 2.jpg");
  EXPECT_EQ(*base::ReadFile(Dir() + "/Trip/day 1/a.jpg"), "theirs");
  EXPECT_EQ(*base::ReadFile(Dir() + "/Trip/day 1/a 2.jpg"), "abc");
}

TEST_F(ControllerTest, BadUploadsAreRefusedAndLeaveNothing) {
  c->SetProtocolVersion(2);
  // The controller is at version 2 for every case, yet an offer without "protocol": 2 is held to
  // the limit of version 1 and gets its message. The version of the offer decides, not that of the
  // connection.
  const std::string refusedV1 =
      "This file can't be sent to this computer. Choose one file no larger than 100 MB and try again.";
  const std::string refusedV2 =
      "This file can't be sent to this computer. Choose one file no larger than 1 TB and try again.";
  auto offer = [](base::Json extra) {
    base::Json m{{"type", "file-offer"}, {"id", kId}, {"name", "a.bin"}, {"size", 10}};
    // Overrides fields of a valid offer of 10 bytes, so each case is wrong in what it names.
    // offer({}) passes no object and leaves the valid offer as it is.
    if (extra.is_object()) m.update(extra);
    return m;
  };
  auto v2 = [&](std::string path, int64_t size = 10) {
    return offer({{"path", path}, {"protocol", 2}, {"size", size}});
  };
  // Size cases stand one past the limit: 104857601 is 100 × 1048576 + 1, and 1099511627777 is 2^40
  // + 1. The long path is 400 + 1 + 368 = 769 bytes. The cases run in order on one controller, so
  // each must leave it ready for the next.
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {"id not a UUID", [&] { Send(offer({{"id", "12345"}})); }, refusedV1},
      {"braced id", [&] { Send(offer({{"id", std::string("{") + kId + "}"}})); }, refusedV1},
      {"fractional size", [&] { Send(offer({{"size", 1.5}})); }, refusedV1},
      {"negative size", [&] { Send(offer({{"size", -1}})); }, refusedV1},
      {"over 100 MiB in version 1", [&] { Send(offer({{"size", 104857601}})); }, refusedV1},
      {"over 1 TiB in version 2", [&] { Send(v2("a.bin", 1099511627777)); }, refusedV2},
      {"path over 768 bytes", [&] { Send(v2(std::string(400, 'a') + "/" + std::string(368, 'b'))); }, refusedV2},
      {"path escaping", [&] { Send(v2("../a.bin")); }, refusedV2},
      {"absolute path", [&] { Send(v2("/etc/passwd")); }, refusedV2},
      {"stream name", [&] { Send(v2("a.txt:hidden")); }, refusedV2},
      {"device name", [&] { Send(v2("Trip/CON.txt")); }, refusedV2},
      {"trailing dot", [&] { Send(offer({{"name", "a."}})); }, refusedV1},
      // Its name could not be created: refused now, not after the transfer.
      {"path element longer than a name", [&] { Send(v2("Trip/" + std::string(300, 'x'))); }, refusedV2},
      {"folder element longer than a name", [&] { Send(v2(std::string(256, 'x').append("/a.bin"))); }, refusedV2},
      {"more than the free space",
       [&] {
         // One byte short of the 10 offered; the message rounds that up to 1 KB. The large value
         // is put back because the loop makes a good offer after each case.
         freeBytes = 9;
         Send(offer({}));
         freeBytes = int64_t{1} << 50;
       },
       "This computer doesn't have enough free space for this file. Free up 1 KB on it, then try again."},
      {"more than the free space, into new folders",
       [&] {
         // 3 × 1048576 − 100 bytes are lacking, shown as 3.0 MB. The path names two new folders,
         // so the check afterwards also shows that a refusal for space leaves no empty folders
         // behind.
         freeBytes = 100;
         Send(v2("Trip/deep/a.bin", 3 << 20));
         freeBytes = int64_t{1} << 50;
       },
       "This computer doesn't have enough free space for this file. Free up 3.0 MB on it, then try again."},
      {"text chunk with a higher index",
       [&] {
         Send(offer({}));
         Chunk(kId, 1, "a");
       },
       kDamaged},
      {"chunk beyond the size",
       [&] {
         Send(offer({}));
         Chunk(kId, 0, std::string(11, 'a'));
       },
       kDamaged},
      {"chunk that is not base64",
       [&] {
         Send(offer({}));
         Send({{"type", "file-chunk"}, {"id", kId}, {"index", 0}, {"data", "!!"}});
       },
       kDamaged},
      {"chunk of another id",
       [&] {
         // A chunk for an unknown id is not passed over: it ends the upload that is running.
         Send(offer({}));
         Chunk(kId2, 0, "a");
       },
       kDamaged},
      {"frame under 24 bytes",
       [&] {
         Send(offer({}));
         c->HandleBinary(std::string(23, 'Q'));
       },
       kDamaged},
      {"frame with another tag",
       [&] {
         Send(offer({}));
         // Everything after the four tag bytes is a valid frame, so the tag alone is the reason
         // for the refusal.
         c->HandleBinary("QZF2" + EncodeBinaryChunk(kId, 0, "a")->substr(4));
       },
       kDamaged},
      {"frame over 65,560 bytes",
       [&] {
         // The larger size keeps the size check from being what refuses this frame. Its 24 header
         // bytes and 65,537 of data make 65,561, one over the limit.
         Send(offer({{"size", 100000}}));
         c->HandleBinary(EncodeBinaryChunk(kId, 0, "")->append(65537, 'a'));
       },
       kDamaged},
      {"complete before the last chunk",
       [&] {
         // Three of 10 bytes arrive. The failure has to remove the partial file and then Trip/deep
         // and Trip, which were made for it.
         Send(v2("Trip/deep/a.bin"));
         Chunk(kId, 0, "abc");
         Send({{"type", "file-complete"}, {"id", kId}});
       },
       "The upload stopped before the whole file arrived. Try sending it again."},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    // Without this, a case that sent nothing would be judged by the message of the case before it.
    Take();
    t.run();
    base::Json last = Last();
    EXPECT_EQ(last["type"], "file-error");
    EXPECT_EQ(last.value("message", ""), t.message);
    EXPECT_EQ(tree(Dir()), std::vector<std::string>{}) << "partial files and their empty folders are removed";
    // The controller goes on: a good upload still lands.
    Send(offer({}));
    ASSERT_EQ(Last()["type"], "file-ready");
    // An upload still open would make the next case's offer a second one and hide the reason under
    // test.
    Send({{"type", "file-cancel"}, {"id", kId}});
    EXPECT_EQ(tree(Dir()), std::vector<std::string>{});
  }
  std::error_code ec;
  // The transfer folder's listing can't show a folder made beside it, so this looks for one that
  // "/etc/passwd" would leave if it were joined to the downloads folder.
  EXPECT_EQ(std::filesystem::exists(dl.path() + "/etc", ec), false);
}

TEST_F(ControllerTest, AFolderThatIsALinkIsNotFollowed) {
  base::TempDir outside;
  c->SetProtocolVersion(2);
  ASSERT_FALSE(base::MakeDirs(Dir()));
  ASSERT_EQ(symlink(outside.path().c_str(), (Dir() + "/conf").c_str()), 0);
  ASSERT_FALSE(base::WriteFileAtomic(Dir() + "/plain", ""));
  // These paths are well formed, and what is on disk makes them unfit: a link as the last folder,
  // a link with a folder to be made behind it, and a plain file where a folder should be. If the
  // link were followed, the second would create x outside the transfer folder.
  for (const char* path : {"conf/passwd", "conf/x/passwd", "plain/passwd"}) {
    SCOPED_TRACE(path);
    Send({{"type", "file-offer"}, {"id", kId}, {"name", "passwd"}, {"path", path}, {"size", 1}, {"protocol", 2}});
    EXPECT_EQ(Last(), (base::Json{{"type", "file-error"}, {"message", "This upload path is not safe."}, {"id", kId}}));
  }
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{});
}

TEST_F(ControllerTest, UploadResumePoint) {
  Offer(kId, "a.bin", 5);
  Chunk(kId, 0, "ab");
  Send({{"type", "file-resume"}, {"id", kId}, {"direction", "upload"}});
  // The index is the next chunk wanted and bytes is what is stored: after chunk 0 with "ab" that
  // is 1 and 2. An upload chunk may be shorter than the limit, so bytes can't be worked out from
  // the index.
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ready"}, {"id", kId}, {"index", 1}, {"bytes", 2}}));
  // Offering the running upload again acts as a resume; starting over would lose the two bytes.
  Offer(kId, "a.bin", 5);
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ready"}, {"id", kId}, {"index", 1}, {"bytes", 2}}));
  Offer(kId2, "b.bin", 5);
  EXPECT_EQ(Last()["id"], kId2) << "a second upload is refused with its own id";
  // The refused second offer left the first upload alone: 2 + 3 bytes complete its 5.
  Chunk(kId, 1, "cde");
  Send({{"type", "file-complete"}, {"id", kId}});
  EXPECT_EQ(*base::ReadFile(Dir() + "/a.bin"), "abcde");
}

class DownloadTest : public ControllerTest {
 public:
  std::string MakeFile(const std::string& rel, size_t n) {
    std::string p = src.path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::string data(n, '\0');
    // i * 7 by itself repeats every 256 bytes, which would make all full chunks alike. The i / 251
    // term shifts them: byte 0 is 0, while byte 65,536 is 261 mod 256 = 5. A chunk sent twice or
    // in the wrong place then changes the result.
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>(i * 7 + i / 251);
    EXPECT_FALSE(base::WriteFileAtomic(p, data));
    return data;
  }
  std::string Offered() {
    base::Json m = WaitSent();
    EXPECT_EQ(m["type"], "file-offer") << m.dump();
    return m.value("id", "");
  }
  // Kept apart from the transfer folder, so files to be sent don't mix with stored uploads.
  base::TempDir src;
};

TEST_F(DownloadTest, PickedFileGoesOutInBinaryFramesWithinTheWindow) {
  // 70 full frames and one of 5 bytes, 71 in all, so the file can't go out within one window of
  // 64.
  std::string data = MakeFile("big.bin", 65536 * 70 + 5);
  c->SetBinaryEnabled(true);
  picked = {{src.path() + "/big.bin"}, "", true, {}};
  Send({{"type", "file-pick"}});
  std::string id = Offered();
  EXPECT_EQ(Last()["size"], data.size());
  EXPECT_EQ(Last()["name"], "big.bin");
  Take();
  Send({{"type", "file-ready"}, {"id", id}});
  EXPECT_EQ(frames.size(), 64u) << "at most 64 frames unacknowledged";
  std::string got;
  size_t acked = 0;
  // Each acknowledgement lets another frame out, so frames grows while the loop runs, and the loop
  // ends once every frame sent has been acknowledged. The sends happen inside Send on this thread,
  // which is why frames can be read here without the lock.
  while (acked < frames.size()) {
    auto f = DecodeBinaryChunk(frames[acked]);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->id, id);
    ASSERT_EQ(f->index, acked);
    got += f->data;
    if (acked == 3) {
      // Refused sends are read again 20 ms later.
      refuseBinary = true;
      Send({{"type", "file-ack"}, {"id", id}, {"index", acked++}});
      // 67 frames are out by now: the first 64 and one for each of the acknowledgements 0 to 2.
      // This one makes room for frame 67, which is refused, and the controller sets a timer. After
      // RunTimers the same frame must go out, or the index check above would fail when the loop
      // reaches it.
      ASSERT_EQ(timers.size(), 1u);
      EXPECT_EQ(timers[0].first, std::chrono::milliseconds(20));
      refuseBinary = false;
      RunTimers();
      continue;
    }
    // Ahead of its turn while acked is below 7 and stale above it. At 7 it is the one due, and the
    // next line then repeats it, so a repeated acknowledgement must not move the window either.
    Send({{"type", "file-ack"}, {"id", id}, {"index", 7}});  // out of order: ignored
    Send({{"type", "file-ack"}, {"id", id}, {"index", acked++}});
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(Last(), (base::Json{{"type", "file-complete"}, {"id", id}}));
  Send({{"type", "file-received"}, {"id", id}});
  picked = {{src.path() + "/big.bin"}, "", true, {}};
  // Clears "file-complete", which WaitSent would otherwise return in place of the new offer.
  Take();
  Send({{"type", "file-pick"}});
  EXPECT_EQ(WaitSent()["type"], "file-offer") << "the finished download no longer blocks a new one";
}

TEST_F(DownloadTest, TextChunksUseTheNarrowWindow) {
  // Ten full text chunks with binary left off. Eight go out and two wait, as no acknowledgement is
  // sent here.
  std::string data = MakeFile("a.bin", 24576 * 10);
  picked = {{src.path() + "/a.bin"}, "", true, {}};
  Send({{"type", "file-pick"}});
  std::string id = Offered();
  Take();
  Send({{"type", "file-ready"}, {"id", id}});
  auto chunks = Take();
  ASSERT_EQ(chunks.size(), 8u);
  EXPECT_EQ(*base::DecodeBase64(chunks[0]["data"].get<std::string>()), data.substr(0, 24576));
}

TEST_F(DownloadTest, ResumeArithmetic) {
  // 196,708 bytes make frames 0 to 3, the last of 100 bytes. A resume point fits when bytes is the
  // smaller of index × 65536 and the size: 2 needs 131,072, 3 needs 196,608, and 4 means that all
  // has arrived. A point that doesn't fit gets no answer.
  const int64_t size = 65536 * 3 + 100;
  MakeFile("a.bin", size);
  c->SetBinaryEnabled(true);
  picked = {{src.path() + "/a.bin"}, "", true, {}};
  Send({{"type", "file-pick"}});
  std::string id = Offered();
  struct Case {
    int64_t index, bytes;
    bool ok;
  } cases[] = {
      {0, 0, true},          {1, 65536, true},       {2, 65536 * 2, true}, {4, size, true},
      {3, size, false},      {1, 65535, false},      {2, 65536, false},    {-1, 0, false},
      {5, size + 65536, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::Message() << t.index << " " << t.bytes);
    Take();
    // Frames of earlier cases have to go, since the first frame after the resume is what shows
    // where sending restarted. All cases share one download, so a resume also sends again frames
    // that went out but were not acknowledged.
    frames.clear();
    Send({{"type", "file-resume"}, {"id", id}, {"direction", "download"}, {"index", t.index}, {"bytes", t.bytes}});
    auto out = Take();
    if (!t.ok) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (base::Json{{"type", "file-ready"}, {"id", id}, {"index", t.index}, {"bytes", t.bytes}}));
    if (t.bytes == size) {
      EXPECT_EQ(out.back()["type"], "file-complete") << "nothing left to send";
    } else {
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(DecodeBinaryChunk(frames[0])->index, t.index);
    }
  }
}

TEST_F(DownloadTest, FolderQueueStartsOneAtATime) {
  c->SetProtocolVersion(2);
  MakeFile("Trip/a.jpg", 10);
  MakeFile("Trip/day/b.jpg", 20);
  // The second member is the chosen folder, and the offered paths start with its own name,
  // "Trip/". The missing file is left out of the queue without failing the pick.
  picked = {{src.path() + "/Trip/a.jpg", src.path() + "/Trip/day/b.jpg", src.path() + "/Trip/missing"},
            src.path() + "/Trip", true, {}};
  Send({{"type", "file-pick"}, {"folder", true}});
  base::Json q = WaitSent();
  ASSERT_EQ(q["type"], "file-queue");
  EXPECT_EQ(q["protocol"], 2);
  ASSERT_EQ(q["items"].size(), 2u);
  EXPECT_EQ(q["items"][0]["path"], "Trip/a.jpg");
  EXPECT_EQ(q["items"][1]["path"], "Trip/day/b.jpg");
  EXPECT_EQ(q["items"][1]["name"], "b.jpg");
  EXPECT_EQ(q["items"][1]["size"], 20);
  std::string first = q["items"][0]["id"], second = q["items"][1]["id"];
  Take();
  // A queue by itself sends no file. The browser starts each item by its id, and the controller
  // then makes the usual offer for it.
  Send({{"type", "file-start"}, {"id", first}});
  EXPECT_EQ(Last()["path"], "Trip/a.jpg");
  Send({{"type", "file-start"}, {"id", second}});
  // The one message is the offer of the first file. The ignored start is not remembered, so the
  // browser has to send it again after "file-received".
  EXPECT_EQ(Take().size(), 1u) << "a second start while one downloads is ignored";
  Send({{"type", "file-received"}, {"id", first}});
  Send({{"type", "file-start"}, {"id", second}});
  EXPECT_EQ(Last()["id"], second) << "and can be sent again later";

  std::vector<std::string> many;
  // One file over the limit. The whole pick is refused; it is not cut down to the first 50.
  for (int i = 0; i < 51; i++) {
    MakeFile("m" + std::to_string(i), 1);
    many.push_back(src.path() + "/m" + std::to_string(i));
  }
  picked = {many, "", true, {}};
  Take();
  Send({{"type", "file-pick"}});
  EXPECT_EQ(WaitSent()["message"], "Choose up to 50 files at once.");
}

TEST_F(DownloadTest, PickerOutcomes) {
  struct Case {
    const char* what;
    PickedFiles answer;
    base::Json want;
  } cases[] = {
      {"closed", {{}, "", false, {}}, {{"type", "file-cancelled"}}},
      {"failed",
       {{}, "", false, base::Error::New("boom")},
       {{"type", "file-error"}, {"message", "This computer couldn't show a file chooser. Try again."}}},
      {"zenity missing",
       {{}, "", false, base::Errorf("zenity: %w", platform::picker::ErrNotInstalled)},
       {{"type", "file-error"},
        {"message", "This computer can't show a file chooser. Install zenity, then try again."}}},
      {"a folder",
       {{src.path()}, "", true, {}},
       {{"type", "file-error"}, {"message", "Choose a regular file no larger than 100 MB."}}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Take();
    picked = t.answer;
    Send({{"type", "file-pick"}});
    EXPECT_EQ(WaitSent(), t.want);
  }
}

TEST_F(DownloadTest, FolderPickTellsWhatCouldNotBeRead) {
  c->SetProtocolVersion(2);
  MakeFile("Trip/a.jpg", 3);
  std::string trip = src.path() + "/Trip";
  // The last number in each answer counts what the chooser could not read. With files to send it
  // goes out as "skipped"; with none it selects the message, so that an unreadable folder isn't
  // reported as an empty one.
  struct Case {
    const char* what;
    PickedFiles answer;
    std::string message;  // "" for a queue
  } cases[] = {
      {"some skipped", {{trip + "/a.jpg"}, trip, true, {}, 2}, ""},
      {"only an unreadable folder", {{}, trip, true, {}, 1},
       "Nothing you chose can be sent: 1 folder or file in the folder couldn't be read on this computer. Check that "
       "you may open them, then try again."},
      {"an empty folder", {{}, trip, true, {}, 0},
       "Nothing you chose can be sent. Choose a file that exists on this computer, or a folder with files in it."},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Take();
    // Drops the queue left by the case before. It must draw no reply, as WaitSent below would take
    // that for the answer to the pick.
    Send({{"type", "file-cancel"}});
    picked = t.answer;
    Send({{"type", "file-pick"}, {"folder", true}});
    base::Json got = WaitSent();
    if (t.message.empty()) {
      EXPECT_EQ(got["type"], "file-queue");
      EXPECT_EQ(got["skipped"], 2);
      EXPECT_EQ(got["items"].size(), 1u);
    } else {
      EXPECT_EQ(got, (base::Json{{"type", "file-error"}, {"message", t.message}}));
    }
  }
}

TEST(ControllerPickers, NoneConfiguredAndASecondPickReplacesTheFirst) {
  std::vector<base::Json> sent;
  std::mutex mu;
  std::condition_variable cv;
  ControllerOptions o;
  o.SendJSON = [&](const base::Json& m) {
    std::lock_guard l(mu);
    sent.push_back(m);
    cv.notify_all();
    return true;
  };
  {
    Controller none(o);
    // With no chooser set, the refusal is sent before Handle returns, so sent can be read without
    // waiting.
    none.Handle({{"type", "file-pick"}});
    EXPECT_EQ(sent.back(), (base::Json{{"type", "file-error"}, {"message", "This computer can't show a file chooser."}}));
  }
  sent.clear();
  std::atomic<int> calls{0}, withdrawn{0};
  o.PickFile = [&](std::stop_token stop) {
    // The count, not the caller, tells the two choosers apart. The first blocks until its stop
    // token fires, since the wait's condition is never true; the second returns at once with
    // nothing chosen.
    if (calls++ == 0) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait(l, stop, [] { return false; });
      withdrawn++;
      return PickedFile{};
    }
    return PickedFile{"", false, {}};
  };
  {
    Controller two(o);
    two.Handle({{"type", "file-pick"}});
    // Choosers run on threads of their own: the second starts once the
    // first is showing.
    for (int i = 0; i < 20000 && calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    two.Handle({{"type", "file-pick"}});  // withdraws the first
    // Declared after the controller, so the lock is released before the controller is destroyed.
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return !sent.empty(); });
  }
  // The controller doesn't wait for its picker threads, so the first may still be on its way out.
  // It uses this function's variables by reference, which is one more reason to wait for it here.
  for (int i = 0; i < 20000 && withdrawn == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(withdrawn, 1);
  std::lock_guard l(mu);
  // The first chooser's empty result would also read as cancelled, so a second message here would
  // mean that it had not been dropped.
  ASSERT_EQ(sent.size(), 1u) << "only the second chooser answers";
  EXPECT_EQ(sent[0]["type"], "file-cancelled");
}

TEST_F(ControllerTest, RestrictedRefusesAndCancels) {
  Offer(kId, "a.bin", 5);
  Chunk(kId, 0, "ab");
  c->SetRestricted(true);
  EXPECT_EQ(tree(Dir()), std::vector<std::string>{}) << "entering the sign-in screen cancels the upload";
  Take();
  // With the upload gone these ask for nothing, and neither they nor a late frame get a reply. A
  // pick does, because a person is waiting for its result.
  for (const char* quiet : {"file-ack", "file-received", "file-cancel"}) Send({{"type", quiet}, {"id", kId}});
  c->HandleBinary(*EncodeBinaryChunk(kId, 0, "a"));
  EXPECT_TRUE(Take().empty());
  Send({{"type", "file-pick"}});
  EXPECT_EQ(Last(), (base::Json{{"type", "file-error"},
                                {"message", "File transfer is unavailable on this computer's sign-in screen."}}));
  c->SetRestricted(false);
  Offer(kId, "a.bin", 5);
  EXPECT_EQ(Last()["type"], "file-ready");
  c->Close();
  EXPECT_EQ(tree(Dir()), std::vector<std::string>{});
  Take();
  Offer(kId, "a.bin", 5);
  EXPECT_TRUE(Take().empty()) << "a closed controller ignores offers";
}

// A small disk of its own (a tmpfs in a mount namespace of this process)
// that the upload fills although the offer fit: what was saved stays, and
// the upload goes on once there is room again.
TEST_F(ControllerTest, DiskThatFillsKeepsWhatWasSavedForAResume) {
  // Making the mounts private first keeps the small disk from showing up in the system's other
  // mount namespaces. The steps need rights a test run may lack, and the test is then skipped.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dl.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "needs a mount namespace for a small disk: " << std::strerror(errno);
  }
  // Unmounts on every way out of the test body, a failed ASSERT included, and before the fixture
  // removes its folder. The detaching form works even though the controller may still hold files
  // open there.
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dl.path()};
  ASSERT_FALSE(base::MakeDirs(Dir()));

  // The file system's own count refuses what can't fit.
  realFreeSpace = true;
  Make();
  // 1,024 KB offered on a disk of 256 KB lacks at least 768 KB. The check stops after the 7
  // because what the disk itself uses shifts the exact figure.
  Offer(kId, "big.bin", 1 << 20);
  EXPECT_THAT(Last().value("message", ""),
              ::testing::HasSubstr("doesn't have enough free space for this file. Free up 7"));

  // Something else takes most of the room after the offer.
  realFreeSpace = false;
  // Back to the pretended free space, so the offer is accepted although the disk will not hold the
  // file.
  Make();
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + i / 7);
  Offer(kId, "a.bin", static_cast<int64_t>(data.size()));
  ASSERT_EQ(Last()["type"], "file-ready");
  // Leaves at most 56 KB. Two chunks of 24,576 bytes take 49,152 of it, so the third can't be
  // stored whole and the 100,000 bytes stop there at the latest.
  ASSERT_FALSE(base::WriteFileAtomic(dl.path() + "/filler", std::string(200 << 10, 'f')));
  const size_t n = kJSONChunkBytes;
  int64_t index = 0;
  for (; index * n < data.size(); index++) {
    Chunk(kId, index, data.substr(index * n, n));
    // Leaves index at the chunk that failed, which is the one a resume has to ask for.
    if (Last()["type"] != "file-ack") break;
  }
  ASSERT_LT(index * n, data.size()) << "the disk never filled";
  EXPECT_EQ(Last(), (base::Json{{"type", "file-error"},
                                {"message",
                                 "This computer ran out of free space while saving this file. Free up some space on it, "
                                 "then try again."},
                                {"id", kId}}));
  Take();
  // In a running upload a skipped index counts as damage and removes the file. After a full disk,
  // chunks already sent ahead are expected, so this one must be dropped and the stored part kept.
  Chunk(kId, index + 1, data.substr((index + 1) * n, n));  // already on its way
  EXPECT_TRUE(Take().empty()) << "a chunk beyond the stall is dropped, not held against the upload";
  Send({{"type", "file-resume"}, {"id", kId}, {"direction", "upload"}});
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ready"}, {"id", kId}, {"index", index}, {"bytes", index * int64_t(n)}}));
  std::vector<std::string> files = tree(Dir());
  ASSERT_EQ(files.size(), 1u);
  // Part of the failed chunk may have been written before the disk was full. The file is cut back
  // to whole chunks, for example 2 × 24,576 = 49,152 bytes; otherwise the repeated chunk would
  // land after those leftovers.
  EXPECT_EQ(std::filesystem::file_size(Dir() + "/" + files[0]), index * n) << "the cut-short chunk is undone";

  ASSERT_EQ(unlink((dl.path() + "/filler").c_str()), 0);
  // Starts with the failed chunk itself, not the one after it.
  for (; index * n < data.size(); index++) {
    Chunk(kId, index, data.substr(index * n, n));
    ASSERT_EQ(Last()["type"], "file-ack") << Last().dump();
  }
  Send({{"type", "file-complete"}, {"id", kId}});
  EXPECT_EQ(Last()["type"], "file-saved");
  EXPECT_EQ(*base::ReadFile(Dir() + "/a.bin"), data);
}

// A stalled upload holds no place: a new one may start.
TEST_F(ControllerTest, NewUploadReplacesOneStalledOnAFullDisk) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dl.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "needs a mount namespace for a small disk: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dl.path()};
  Offer(kId, "a.bin", 200000);
  // 64 KB holds two whole chunks at most, so the error comes by the third. Eight chunks are
  // 196,608 bytes, still under the 200,000 offered, so the size check can't be what stops the
  // loop.
  for (int64_t i = 0; i < 8 && Last()["type"] != "file-error"; i++) Chunk(kId, i, std::string(kJSONChunkBytes, 'a'));
  ASSERT_EQ(Last()["type"], "file-error");
  // Unlike a running upload, a stalled one gives way to an offer with another id, and its part is
  // deleted, which also frees the room it held.
  Offer(kId2, "b.bin", 3);
  EXPECT_EQ(Last(), (base::Json{{"type", "file-ready"}, {"id", kId2}}));
  Chunk(kId2, 0, "abc");
  Send({{"type", "file-complete"}, {"id", kId2}});
  EXPECT_EQ(Last()["type"], "file-saved");
  EXPECT_EQ(tree(Dir()), std::vector<std::string>{"b.bin"}) << "the stalled part is removed";
}

TEST_F(ControllerTest, SavedIsSentOnlyOnceFileAndNameAreOnDisk) {
  struct Flush {
    ino_t inode;
    bool folder;
    bool named;       // the destination existed at the flush
    size_t sentThen;  // messages sent before it
  };
  std::vector<Flush> flushes;
  ASSERT_FALSE(base::MakeDirs(Dir()));
  // Runs just before the real flush, so named tells whether the file had its final name at that
  // moment. The inode identifies the file because it stays the same when the partial file gets
  // that name.
  onFsync = [&](int fd) {
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    std::lock_guard l(mu);
    flushes.push_back({st.st_ino, S_ISDIR(st.st_mode), access((Dir() + "/a.txt").c_str(), F_OK) == 0, sent.size()});
  };
  // The hook refers to locals of this test, so it must be cleared before they go, also when an
  // ASSERT leaves early.
  struct Reset {
    ~Reset() { onFsync = nullptr; }
  } reset;
  Offer(kId, "a.txt", 3);
  Chunk(kId, 0, "abc");
  // Drops "file-ready" and the acknowledgement, so sentThen counts from zero for the flushes of
  // "file-complete".
  Take();
  Send({{"type", "file-complete"}, {"id", kId}});
  ASSERT_EQ(Last()["type"], "file-saved");
  struct stat file{}, folder{};
  ASSERT_EQ(stat((Dir() + "/a.txt").c_str(), &file), 0);
  ASSERT_EQ(stat(Dir().c_str(), &folder), 0);
  bool fileFirst = false, folderAfter = false;
  for (const auto& f : flushes) {
    EXPECT_EQ(f.sentThen, 0u) << "flushed before \"file-saved\"";
    if (!f.folder && f.inode == file.st_ino && !f.named) fileFirst = true;
    // Flushing the folder is what makes the new name last through a power cut. It counts here only
    // after the file's own flush, which gives the order data, name, folder, and then "file-saved".
    if (f.folder && f.inode == folder.st_ino && f.named && fileFirst) folderAfter = true;
  }
  EXPECT_TRUE(fileFirst) << "the data is flushed before the file gets its name";
  EXPECT_TRUE(folderAfter) << "the folder is flushed once the name is there";
}

// Also counts "." and ".." and the descriptor opendir itself uses. They are in every count, so
// comparing two results cancels them out.
size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

TEST_F(ControllerTest, DeepPathHoldsFewDescriptors) {
  c->SetProtocolVersion(2);
  std::string path;
  // 383 × 2 + 1 = 767 bytes, just within the limit of 768, which gives about the deepest path an
  // offer can have.
  for (int i = 0; i < 383; i++) path += "a/";
  path += "b";  // 767 bytes, 383 folders
  size_t before = openDescriptors();
  Send({{"type", "file-offer"}, {"id", kId}, {"name", "b"}, {"path", path}, {"size", 1}, {"protocol", 2}});
  ASSERT_EQ(Last()["type"], "file-ready");
  // Folders are opened one below the other and closed on the way down. Holding each one open would
  // take 383 descriptors and could use up the process's limit.
  EXPECT_LE(openDescriptors(), before + 3) << "the folder above the last, the last and the file";
  Send({{"type", "file-cancel"}, {"id", kId}});
  EXPECT_EQ(tree(Dir()), std::vector<std::string>{}) << "every folder made for it is gone";
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ControllerTest, StrayFramesLogAFewLinesAndCountTheRest) {
  char name[] = "/tmp/transfer-log-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // mkstemp is wanted for the unique name; the log opens the file again by that name.
  close(fd);
  ASSERT_FALSE(base::OpenLogFile(name, int64_t{1} << 30, false));
  struct Restore {
    std::string path;
    ~Restore() {
      base::SetLogFile(nullptr, true);
      unlink(path.c_str());
    }
  } restore{name};
  auto lines = [&] {
    // Lines may still be held back in the logger, so they are flushed before the file is read.
    base::FlushLog();
    std::ifstream in(name);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  std::string frame = *EncodeBinaryChunk(kId, 0, "x");
  for (int i = 0; i < 1000; i++) c->HandleBinary(frame);  // no upload: each is stray
  for (int i = 0; i < 1000; i++) c->HandleBinary("junk");
  EXPECT_LE(lines().size(), 10u);
  EXPECT_GE(lines().size(), 1u);
  // The fake clock stood still during both loops, so their 2,000 frames share one period and one
  // allowance: 10 lines written and 1,990 counted. The first stray frame after the period is
  // logged with that count.
  clock.Advance(std::chrono::seconds(6));
  c->HandleBinary("junk");
  auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_THAT(all.back(), ::testing::HasSubstr("file upload: malformed binary frame (4 bytes) (1990 similar lines left out)"));
}

// A chooser that takes long and doesn't hear its cancel (a folder walk on a
// slow file system): a second pick and the end of the session still return
// at once on the caller's thread, and the late answers are dropped.
TEST(ControllerPickers, SlowChooserNeverHoldsTheCaller) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int started = 0, finished = 0;
    std::vector<base::Json> sent;
  };
  // Captured by value in the callbacks, so a chooser that returns after the controller and its
  // options are gone still has valid state to use.
  auto sh = std::make_shared<Shared>();
  ControllerOptions o;
  o.SendJSON = [sh](const base::Json& m) {
    std::lock_guard l(sh->mu);
    sh->sent.push_back(m);
    return true;
  };
  o.PickFiles = [sh](bool, std::stop_token) {
    std::unique_lock l(sh->mu);
    sh->started++;
    sh->cv.notify_all();
    // Ignores the stop token and waits for the test. The file it returns in the end would lead to
    // a message if the result were not dropped.
    sh->cv.wait(l, [&] { return sh->release; });
    sh->finished++;
    sh->cv.notify_all();
    return PickedFiles{{"/etc/hostname"}, "", true, {}};
  };
  std::atomic<bool> returned{false};
  // On a thread of its own, so a controller that waits for its chooser shows up as a failed check
  // and not as a test that hangs.
  std::thread caller([&] {
    auto c = std::make_unique<Controller>(o);
    c->SetProtocolVersion(2);
    c->Handle({{"type", "file-pick"}, {"folder", true}});
    {
      std::unique_lock l(sh->mu);
      // Makes sure a chooser is really open, so the second pick has one to replace.
      sh->cv.wait(l, [&] { return sh->started == 1; });
    }
    c->Handle({{"type", "file-pick"}, {"folder", true}});
    c->Close();
    c.reset();
    returned = true;
  });
  for (int i = 0; i < 20000 && !returned; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(returned) << "the caller waited for a chooser";
  {
    // Released after the check above, so the choosers can't have returned earlier by themselves.
    // It also frees a caller that did get stuck, which lets the join below finish.
    std::unique_lock l(sh->mu);
    sh->release = true;
    sh->cv.notify_all();
    // Compares with started, not with 2, because the second chooser may not have begun yet. One
    // that begins later finds release set and returns at once.
    sh->cv.wait_for(l, std::chrono::seconds(20), [&] { return sh->finished == sh->started; });
  }
  caller.join();
  std::lock_guard l(sh->mu);
  EXPECT_TRUE(sh->sent.empty()) << "answers after the end are dropped: " << sh->sent.size();
}

}  // namespace
}  // namespace transfer
