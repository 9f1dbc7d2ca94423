#include "internal/session/pipeline.h"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/testing.h"
#include "internal/desktop/fake_desktop.h"
#include "internal/encode/fake_encoder.h"
#include "internal/session/measurement.h"
#include "internal/session/video_track.h"

namespace session {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Ticks delivered by the test. Tick() returns once the run task has handled
// the tick and waits for the next one (or has ended).
class manualTicks : public pipelineTicks {
 public:
  Event Next() override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || wake_ || ticks_ > 0; });
    waiting_ = false;
    if (stopped_) return Event::kStop;
    if (wake_) resting_ = false;
    if (ticks_ > 0) {
      ticks_--;
      wake_ = false;
      return Event::kTick;
    }
    wake_ = false;
    return Event::kWake;
  }
  void SetPeriod(nanoseconds period) override {
    std::lock_guard lock(mu_);
    periods_.push_back(period);
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    wake_ = true;
    cv_.notify_all();
  }
  void Rest() override {
    std::lock_guard lock(mu_);
    resting_ = true;
  }
  // Only the resting half: the test drives the ticks itself.
  void NoticeChange() override {
    std::lock_guard lock(mu_);
    if (!resting_) return;
    wake_ = true;
    cv_.notify_all();
  }
  void CaptureBegan(base::SteadyTime) override {}
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // A tick while the task rests never comes, as with the real ticker.
  void Tick() {
    std::unique_lock lock(mu_);
    if (resting_) return;
    ticks_++;
    cv_.notify_all();
    settleLocked(lock);
  }
  // Waits until the run task is idle in Next with nothing pending.
  void Settle() {
    std::unique_lock lock(mu_);
    settleLocked(lock);
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  std::vector<nanoseconds> periods() {
    std::lock_guard lock(mu_);
    return periods_;
  }

 private:
  void settleLocked(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return stopped_ || (waiting_ && ticks_ == 0 && !wake_); });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, wake_ = false, stopped_ = false, resting_ = false;
  int ticks_ = 0;
  std::vector<nanoseconds> periods_;
};

// The pipeline owns its encoder; the test keeps a share of the fake behind it.
class sharedEncoder : public encode::Encoder {
 public:
  sharedEncoder(std::shared_ptr<encode::FakeEncoder> e, std::function<void(const encode::Frame&)> seen)
      : e_(std::move(e)), seen_(std::move(seen)) {}
  void Close() override { e_->Close(); }
  base::Result<encode::AccessUnits> Encode(const encode::Frame& f, bool key) override {
    if (seen_) seen_(f);
    return e_->Encode(f, key);
  }
  std::string Name() const override { return e_->Name(); }
  base::Error SetRates(int64_t b, int64_t f) override { return e_->SetRates(b, f); }

 private:
  std::shared_ptr<encode::FakeEncoder> e_;
  std::function<void(const encode::Frame&)> seen_;
};

// Opens FakeEncoders and records what it was asked.
class fakeFactory : public EncoderFactory {
 public:
  struct NewCall {
    std::string codec;
    int64_t width, height, bitrate, framerate;
    bool quick = false;
  };
  std::vector<Codec> Codecs() const override { return {{"VP8", {}}}; }
  base::Result<std::unique_ptr<encode::Encoder>> New(const Codec& codec, int64_t width,
                                                     int64_t height, int64_t bitrate,
                                                     int64_t framerate) override {
    if (beforeNew) beforeNew();
    return make(codec, width, height, bitrate, framerate, false);
  }
  base::Result<std::unique_ptr<encode::Encoder>> NewQuickStart(const Codec& codec, int64_t width,
                                                               int64_t height, int64_t bitrate,
                                                               int64_t framerate) override {
    if (!quickStart) return EncoderFactory::NewQuickStart(codec, width, height, bitrate, framerate);
    return make(codec, width, height, bitrate, framerate, true);
  }
  base::Result<std::unique_ptr<encode::Encoder>> make(const Codec& codec, int64_t width, int64_t height,
                                                      int64_t bitrate, int64_t framerate, bool quick) {
    std::lock_guard lock(mu);
    calls.push_back({codec.Name, width, height, bitrate, framerate, quick});
    if (framerate < 1) return base::Errorf("fake: bitrate %d and framerate %d must be positive", bitrate, framerate);
    if (failNew) return failNew;
    auto enc = std::make_shared<encode::FakeEncoder>((quick ? "quick fake " : "fake ") + codec.Name, int(width),
                                                     int(height));
    if (script) script(*enc);
    encoders.push_back(enc);
    return std::unique_ptr<encode::Encoder>(std::make_unique<sharedEncoder>(enc, [this](const encode::Frame& f) {
      std::lock_guard lock(mu);
      last_ = {f.Width, f.Height};
      lastPixels_.clear();
      for (int y = 0; y < f.Height; y++) {
        const uint8_t* row = f.Pix.data() + size_t(y) * size_t(f.Stride);
        lastPixels_.insert(lastPixels_.end(), row, row + size_t(f.Width) * 4);
      }
    }));
  }
  int64_t SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "fake"; }

  // Keyframe flags of every Encode over all encoders.
  std::vector<bool> keyframes() {
    std::lock_guard lock(mu);
    std::vector<bool> out;
    for (auto& e : encoders)
      for (const auto& c : e->Calls()) out.push_back(c.keyframe);
    return out;
  }
  size_t encodes() { return keyframes().size(); }
  encode::FakeEncoder* last() {
    std::lock_guard lock(mu);
    return encoders.empty() ? nullptr : encoders.back().get();
  }
  // The BGRA bytes of the last picture encoded at (x, y).
  std::array<uint8_t, 4> lastPixel(int x, int y) {
    std::lock_guard lock(mu);
    const size_t at = (size_t(y) * size_t(last_.first) + size_t(x)) * 4;
    if (at + 4 > lastPixels_.size()) return {};
    return {lastPixels_[at], lastPixels_[at + 1], lastPixels_[at + 2], lastPixels_[at + 3]};
  }

  std::mutex mu;
  std::vector<NewCall> calls;
  std::vector<std::shared_ptr<encode::FakeEncoder>> encoders;
  base::Error failNew;
  std::function<void(encode::FakeEncoder&)> script;
  bool quickStart = false;           // NewQuickStart makes encoders too
  std::function<void()> beforeNew;   // called as New begins, outside mu
  std::pair<int, int> last_;          // guarded by mu
  std::vector<uint8_t> lastPixels_;   // guarded by mu; packed
};

class recordingTrack : public videoFrameWriter {
 public:
  base::Error WriteFrame(std::span<const uint8_t> au, base::SteadyTime at) override {
    std::lock_guard lock(mu);
    if (!errors.empty()) {
      base::Error e = errors.front();
      errors.pop_front();
      return e;
    }
    frames.push_back({au.size(), at});
    data.emplace_back(au.begin(), au.end());
    return {};
  }
  size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::mutex mu;
  std::vector<std::pair<size_t, base::SteadyTime>> frames;
  std::vector<std::vector<uint8_t>> data;
  std::deque<base::Error> errors;
};

const base::Error kCaptureBroken = base::Error::New("capture: the image couldn't be read");

template <class Desktop = desktop::FakeDesktop>
struct Rig {
  // The settings wake the task at once, so the first frame is captured and
  // encoded here, at the clock's start, with `estimate` (unless `start` is
  // false: then at begin()).
  explicit Rig(std::function<void(MediaSettings&)> extra = {}, int64_t estimate = 5'000'000,
               bool start = true) {
    desk.SetPicture(64, 48, 0xFF204060);
    auto t = std::make_unique<manualTicks>();
    ticks = t.get();
    PipelineCallbacks cbs;
    cbs.onHealth = [this](const std::string& h) { record("health " + h); };
    cbs.onFailure = [this](const base::Error& e) {
      std::lock_guard lock(mu);
      failure = e;
    };
    cbs.onEncoder = [this](const std::string& n) { record("encoder " + n); };
    cbs.onScreen = [this](const desktop::Screen& s) { record("screen " + std::to_string(s.Width)); };
    cbs.onActivity = [this](double) { record("activity"); };
    cbs.onSent = [this](int64_t bytes, base::SteadyTime) { sentBytes += bytes; };
    cbs.backlog = [this] { return milliseconds(backlogMs.load()); };
    pipe = std::make_unique<pipeline>(pipelineOptions{.desktop = &desk,
                                                      .track = &track,
                                                      .factory = &factory,
                                                      .measure = &measure,
                                                      .clock = &clock,
                                                      .callbacks = cbs,
                                                      .ticks = std::move(t),
                                                      .scalerWorkers = 2});
    pipe->setEstimate(estimate);
    pipe->update([&](MediaSettings& s) {
      s.framerate = 30;
      s.codec = Codec{"VP8", {}};
      s.connected = true;
      if (extra) extra(s);
    });
    if (start) begin();
  }
  ~Rig() { pipe->stop(); }
  void begin() {
    pipe->start();
    ticks->Settle();
  }

  // One frame interval on the clock, then a tick.
  void tick(nanoseconds step = nanoseconds(33'333'334)) {
    clock.Advance(step);
    ticks->Tick();
  }
  void ticksFor(nanoseconds span) {
    const int n = int(span / nanoseconds(33'333'333));
    for (int i = 0; i < n; i++) tick();
  }
  void record(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  base::Error takeFailure() {
    std::lock_guard lock(mu);
    return failure;
  }
  // Pictures taken, by copy or in place.
  int captures() { return desk.Count("Capture") + desk.Count("CaptureView"); }

  base::FakeClock clock;
  Desktop desk;
  fakeFactory factory;
  recordingTrack track;
  measurement measure{clock};
  manualTicks* ticks = nullptr;
  std::unique_ptr<pipeline> pipe;
  std::mutex mu;
  std::vector<std::string> events;
  base::Error failure;
  std::atomic<int64_t> sentBytes{0};
  std::atomic<int64_t> backlogMs{0};  // what the pacer still holds
};

TEST(PipelineTest, StaticScreenCostsOneDamageCallPerTick) {
  Rig<> r;  // the estimate is held still: no raise comes due
  EXPECT_EQ(r.captures(), 1);  // the first frame
  EXPECT_EQ(r.factory.keyframes(), std::vector<bool>{true});
  // The 2-s tail: every tick captures and encodes the unchanged picture.
  r.ticksFor(seconds(2));
  const int tailCaptures = r.captures();
  EXPECT_EQ(tailCaptures, 60);
  EXPECT_EQ(r.factory.encodes(), size_t(tailCaptures));
  const int captures = r.captures();
  const size_t encodes = r.factory.encodes();
  const int damage = r.desk.Count("TakeDamage");
  for (int i = 0; i < 150; i++) r.tick();  // 5 s
  EXPECT_EQ(r.desk.Count("TakeDamage") - damage, 150);
  EXPECT_EQ(r.captures(), captures);
  EXPECT_EQ(r.factory.encodes(), encodes);
  EXPECT_EQ(r.factory.calls.size(), 1u);
  EXPECT_EQ(r.measure.health(), "idle");

  // A raise comes due: the new estimate wakes the task, which captures and
  // encodes again at the new rate.
  r.pipe->setEstimate(7'000'000);
  r.ticks->Settle();
  EXPECT_EQ(r.captures(), captures + 1);
  ASSERT_EQ(r.factory.encodes(), encodes + 1);
  EXPECT_EQ(r.factory.last()->Rates().back().bitrate, 7'000'000);
  EXPECT_FALSE(r.factory.keyframes().back());
}

TEST(PipelineTest, AStillScreenRestsUntilSomethingIsDue) {
  Rig<desktop::FakeWatchedDesktop> r([](MediaSettings& s) { s.bakeCursor = true; });
  ASSERT_TRUE(r.desk.Watched());
  r.ticksFor(seconds(2));  // the tail still asks at the frame rate
  EXPECT_EQ(r.captures(), 60);
  r.ticksFor(seconds(1));
  const int damage = r.desk.Count("TakeDamage");
  const int pointer = r.desk.Count("Pointer");
  const size_t encodes = r.factory.encodes();
  r.ticksFor(seconds(5));
  EXPECT_EQ(r.desk.Count("TakeDamage"), damage);  // no desktop call at all
  EXPECT_EQ(r.desk.Count("Pointer"), pointer);
  EXPECT_EQ(r.measure.health(), "idle");

  // A change notice: the change is captured at once, and its tail asks at
  // the frame rate again.
  r.desk.PushDamage(0.2);
  r.desk.SetPicture(64, 48, 0xFF000000);
  r.desk.NotifyChange();
  r.ticks->Settle();
  EXPECT_EQ(r.factory.encodes(), encodes + 1);
  r.ticksFor(seconds(3));
  EXPECT_EQ(r.factory.encodes(), encodes + 1 + 59);

  // A notice that the capture's damage has not seen yet: asked again for
  // a tenth of a second, then rest.
  int before = r.desk.Count("TakeDamage");
  r.desk.NotifyChange();
  r.ticks->Settle();
  r.ticksFor(seconds(1));
  EXPECT_EQ(r.desk.Count("TakeDamage") - before, 1 + 3);

  // Keyframe requests and raises still come when due.
  const size_t still = r.factory.encodes();
  r.pipe->requestKeyframe();
  r.ticks->Settle();
  ASSERT_EQ(r.factory.encodes(), still + 1);
  EXPECT_TRUE(r.factory.keyframes().back());
  r.ticksFor(seconds(1));
  r.pipe->setEstimate(7'000'000);
  r.ticks->Settle();
  ASSERT_EQ(r.factory.encodes(), still + 2);
  EXPECT_EQ(r.factory.last()->Rates().back().bitrate, 7'000'000);
  r.ticksFor(seconds(3));
  EXPECT_EQ(r.factory.encodes(), still + 2 + 59);  // the raise's tail

  // A broken watch: back to asking at the frame rate.
  r.desk.NotifyChange(false);
  r.ticks->Settle();
  before = r.desk.Count("TakeDamage");
  r.ticksFor(seconds(1));
  EXPECT_EQ(r.desk.Count("TakeDamage") - before, 30);
}

TEST(PipelineTest, NoticesWhileTickingAddNoFramesAboveTheRate) {
  Rig<desktop::FakeWatchedDesktop> r;
  ASSERT_TRUE(r.desk.Watched());
  r.ticksFor(seconds(1));  // the first picture's tail: ticking
  const int captures = r.captures();
  // A busy screen sends a notice per paint, some between two ticks and past
  // the too-soon guard: none of them is a frame of its own.
  for (int i = 0; i < 5; i++) {
    r.clock.Advance(milliseconds(30));
    r.desk.NotifyChange();
    r.ticks->Settle();
  }
  EXPECT_EQ(r.captures(), captures);
}

TEST(PipelineTest, TheWatchEndsWithTheTask) {
  Rig<desktop::FakeWatchedDesktop> r;
  ASSERT_TRUE(r.desk.Watched());
  r.pipe->stop();
  EXPECT_FALSE(r.desk.Watched());
}

TEST(PipelineTest, PicturesWaitWhileThePacerHoldsAFifthOfASecond) {
  Rig<> r;
  r.ticksFor(seconds(3));  // idle by now
  const int captures = r.captures();
  const size_t encodes = r.factory.encodes();
  r.backlogMs = 201;
  r.desk.PushDamage(0.5);
  r.desk.SetPicture(64, 48, 0xFF000000);
  r.pipe->requestKeyframe();
  for (int i = 0; i < 10; i++) r.tick();
  EXPECT_EQ(r.captures(), captures);
  EXPECT_EQ(r.factory.encodes(), encodes);

  // Drained to the limit: the change and the keyframe asked for meanwhile
  // go out in one picture.
  r.backlogMs = 200;
  r.tick();
  EXPECT_EQ(r.captures(), captures + 1);
  ASSERT_EQ(r.factory.encodes(), encodes + 1);
  EXPECT_TRUE(r.factory.keyframes().back());
}

TEST(PipelineTest, AChangeKeepsEncodingForTwoSeconds) {
  Rig<> r;
  r.ticksFor(seconds(3));  // idle by now
  const size_t before = r.factory.encodes();
  r.desk.PushDamage(0.3);
  r.desk.SetPicture(64, 48, 0xFF000000);
  r.tick();
  EXPECT_EQ(r.factory.encodes(), before + 1);
  r.ticksFor(milliseconds(1900));
  r.desk.PushDamage(0.01);  // a second change 1.9 s later extends the window
  r.desk.SetPicture(64, 48, 0xFF111111);
  r.tick();
  const size_t atSecond = r.factory.encodes();
  r.ticksFor(milliseconds(1900));
  EXPECT_EQ(r.factory.encodes(), atSecond + 57);  // still inside the new window
  r.ticksFor(milliseconds(300));
  const size_t end = r.factory.encodes();
  r.ticksFor(seconds(1));
  EXPECT_EQ(r.factory.encodes(), end);
  EXPECT_EQ(r.measure.health(), "idle");
}

// The encoder made ahead, at the screen's size, before the task starts and
// warmed by one black keyframe whose output is thrown away: the first
// picture takes it when codec and size fit, at the rate then in use, and is
// a keyframe too; one made for another size is closed and another made; stop
// closes one that was never taken. One that holds the warming picture's
// output back is closed and made again, unwarmed. (The task starts once the
// preparing thread has warmed: one the task already waits for goes
// unwarmed.)
// Waits in real time for the preparing thread; false after 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10'000 && !done(); i++) std::this_thread::sleep_for(milliseconds(1));
  return done();
}

TEST(PipelineTest, APreparedEncoderServesTheFirstPicture) {
  {
    Rig<> r({}, 5'000'000, false);
    r.desk.SetScreen({64, 48, "Fake display", false, 1});
    r.pipe->prepare();
    r.pipe->prepare();  // once
    r.pipe->setEstimate(6'000'000);
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 1; }));
    r.begin();
    ASSERT_EQ(r.factory.calls.size(), 1u);
    EXPECT_EQ(r.factory.calls[0].width, 64);
    EXPECT_EQ(r.factory.calls[0].height, 48);
    EXPECT_EQ(r.factory.calls[0].bitrate, 5'000'000);
    EXPECT_EQ(r.factory.keyframes(), (std::vector<bool>{true, true}));
    EXPECT_EQ(r.track.count(), 1u);  // the warming picture's unit is not sent
    EXPECT_EQ(r.factory.lastPixel(10, 10), (std::array<uint8_t, 4>{0x60, 0x40, 0x20, 0xFF}));
    ASSERT_FALSE(r.factory.last()->Rates().empty());
    EXPECT_EQ(r.factory.last()->Rates().back().bitrate, 6'000'000);
    r.pipe->prepare();  // after start: nothing
    r.tick();
    EXPECT_EQ(r.factory.calls.size(), 1u);
  }
  {
    Rig<> r({}, 5'000'000, false);  // the screen says 1280x720, the picture is 64x48
    r.pipe->prepare();
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 1; }));
    r.begin();
    ASSERT_EQ(r.factory.calls.size(), 2u);
    EXPECT_EQ(r.factory.calls[0].width, 1280);
    EXPECT_EQ(r.factory.calls[1].width, 64);
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
    EXPECT_FALSE(r.factory.encoders[1]->Closed());
    EXPECT_EQ(r.factory.keyframes(), (std::vector<bool>{true, true}));  // warmed, then the picture
  }
  {
    Rig<> r({}, 5'000'000, false);
    r.desk.SetScreen({64, 48, "Fake display", false, 1});
    r.factory.script = [&](encode::FakeEncoder& e) {
      if (r.factory.encoders.empty()) e.HoldNextUnit();
    };
    r.pipe->prepare();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(r.factory.mu);
      return r.factory.calls.size() == 2;
    }));
    r.begin();
    ASSERT_EQ(r.factory.calls.size(), 2u);
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
    EXPECT_EQ(r.factory.encoders[1]->Calls().size(), 1u);
    EXPECT_TRUE(r.factory.encoders[1]->Calls()[0].keyframe);
    EXPECT_EQ(r.track.count(), 1u);
  }
  {
    Rig<> r({}, 5'000'000, false);
    r.pipe->prepare();
    r.pipe->stop();
    ASSERT_EQ(r.factory.calls.size(), 1u);
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
  }
  {
    Rig<> r([](MediaSettings& s) { s.codec.reset(); }, 5'000'000, false);
    r.pipe->prepare();
    r.pipe->stop();
    r.pipe->update([](MediaSettings& s) { s.codec = Codec{"VP8", {}}; });
    r.pipe->prepare();  // after stop: nothing
    EXPECT_TRUE(r.factory.calls.empty());
  }
}

// Where the factory has a quick-start encoder, the first pictures go to it;
// the full one is made once the quick one has encoded its first picture and
// takes over at the first picture after it is ready, with a keyframe, and
// the quick one is closed. A size change before then closes the full one
// unused (the new size gets one of its own), and so does stop.
TEST(PipelineTest, AQuickStartEncoderServesUntilTheFullOneIsReady) {
  // The quick one made and warmed before the session begins.
  const auto quickPrepared = [](Rig<>& r) {
    r.desk.SetScreen({64, 48, "Fake display", false, 1});
    r.factory.quickStart = true;
    r.pipe->prepare();
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 1; }));
  };
  {
    Rig<> r({}, 5'000'000, false);
    std::atomic<bool> begun{false}, release{false};
    // Declared after the rig, so released before the rig's stop waits for it.
    std::unique_ptr<void, std::function<void(void*)>> releaseAtEnd(&release, [&](void*) { release = true; });
    r.desk.SetScreen({64, 48, "Fake display", false, 1});
    r.factory.quickStart = true;
    r.factory.beforeNew = [&] {
      begun = true;
      while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    };
    r.pipe->prepare();
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 1; }));  // the quick one warmed
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(begun.load());  // the full one waits for the first picture
    r.begin();
    ASSERT_TRUE(eventually([&] { return begun.load(); }));
    r.desk.SetPicture(64, 48, 0xFF102030);
    r.tick();
    EXPECT_EQ(r.track.count(), 2u);
    {
      std::lock_guard lock(r.factory.mu);
      ASSERT_EQ(r.factory.calls.size(), 1u);
      EXPECT_TRUE(r.factory.calls[0].quick);
    }
    ASSERT_EQ(r.factory.encoders.size(), 1u);
    EXPECT_EQ(r.factory.encoders[0]->Name(), "quick fake VP8");
    EXPECT_EQ(r.factory.keyframes(), (std::vector<bool>{true, true, false}));  // warmed, then two pictures

    release = true;
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 4; }));  // the full one warmed
    EXPECT_FALSE(r.factory.calls[1].quick);
    r.desk.SetPicture(64, 48, 0xFF405060);
    r.tick();
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
    ASSERT_EQ(r.factory.encoders[1]->Calls().size(), 2u);
    EXPECT_TRUE(r.factory.encoders[1]->Calls()[1].keyframe);
    EXPECT_EQ(r.track.count(), 3u);
    EXPECT_EQ(r.takeEvents(), (std::vector<std::string>{"screen 64", "encoder quick fake VP8", "health running",
                                                        "encoder fake VP8"}));
    r.desk.SetPicture(64, 48, 0xFF708090);
    r.tick();
    EXPECT_EQ(r.factory.encoders[1]->Calls().size(), 3u);
    EXPECT_FALSE(r.factory.encoders[1]->Calls()[2].keyframe);
    EXPECT_EQ(r.factory.calls.size(), 2u);
  }
  {
    Rig<> r({}, 5'000'000, false);
    quickPrepared(r);
    r.begin();
    // Read once the full one is made: its preparation adds to the factory's list meanwhile.
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 3; }));  // the full one warmed
    EXPECT_EQ(r.factory.encoders[0]->Calls().size(), 2u);  // the first picture on the quick one
    r.desk.SetPicture(32, 24, 0xFF102030);
    r.tick();
    ASSERT_EQ(r.factory.calls.size(), 3u);
    EXPECT_FALSE(r.factory.calls[2].quick);
    EXPECT_EQ(r.factory.calls[2].width, 32);
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
    EXPECT_TRUE(r.factory.encoders[1]->Closed());
    EXPECT_EQ(r.factory.encoders[1]->Calls().size(), 1u);  // its warming picture only
    EXPECT_TRUE(r.factory.encoders[2]->Calls()[0].keyframe);
  }
  {
    Rig<> r({}, 5'000'000, false);
    quickPrepared(r);
    r.pipe->stop();  // before the full one was due: it is never made
    ASSERT_EQ(r.factory.encoders.size(), 1u);
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
  }
  {
    Rig<> r({}, 5'000'000, false);
    quickPrepared(r);
    r.begin();
    ASSERT_TRUE(eventually([&] { return r.factory.encodes() == 3; }));
    r.pipe->stop();  // the full one made, never taken
    ASSERT_EQ(r.factory.encoders.size(), 2u);
    EXPECT_TRUE(r.factory.encoders[0]->Closed());
    EXPECT_TRUE(r.factory.encoders[1]->Closed());
  }
}

TEST(PipelineTest, NothingHappensWithoutCodecOrConnection) {
  struct Case {
    const char* name;
    bool codec, connected;
  };
  for (const Case& c : {Case{"no codec", false, true}, Case{"not connected", true, false}}) {
    SCOPED_TRACE(c.name);
    Rig<> r([&](MediaSettings& s) {
      if (!c.codec) s.codec.reset();
      s.connected = c.connected;
    });
    for (int i = 0; i < 10; i++) {
      r.pipe->requestKeyframe();
      r.ticks->Settle();
      r.tick();
    }
    EXPECT_EQ(r.desk.Count("TakeDamage"), 0);
    EXPECT_EQ(r.captures(), 0);
    EXPECT_TRUE(r.factory.calls.empty());
    EXPECT_TRUE(r.takeEvents().empty());  // no health either
  }
}

TEST(PipelineTest, PauseThenResumeForcesAKeyframe) {
  Rig<> r;
  r.ticksFor(seconds(3));
  r.pipe->update([](MediaSettings& s) { s.paused = true; });
  r.ticks->Settle();
  r.tick();
  EXPECT_EQ(r.measure.health(), "paused");
  const size_t before = r.factory.encodes();
  r.pipe->update([](MediaSettings& s) { s.paused = false; });
  r.ticks->Settle();  // a static screen, yet captured and encoded as a keyframe
  ASSERT_EQ(r.factory.encodes(), before + 1);
  EXPECT_TRUE(r.factory.keyframes().back());
  EXPECT_EQ(r.measure.health(), "running");
}

TEST(PipelineTest, KeyframeRequests) {
  Rig<> r;
  r.ticksFor(seconds(3));
  const size_t before = r.factory.encodes();
  // Two requests before the task takes them: one keyframe.
  std::atomic<bool> once{true};
  r.desk.SetHook([&](std::string_view op) {
    if (op == "TakeDamage" && once.exchange(false)) {
      r.pipe->requestKeyframe();
      r.pipe->requestKeyframe();
    }
  });
  const int64_t probeUntil = r.pipe->probeUntil();
  r.tick();
  r.ticks->Settle();
  std::vector<bool> k = r.factory.keyframes();
  ASSERT_EQ(k.size(), before + 1);
  EXPECT_TRUE(k[before]);
  // A request on a still screen is one keyframe: no 2-s tail and no probes
  // after it. (A browser asks again whenever it has seen no frame for a few
  // seconds; a tail after each answer kept a still screen encoding.)
  r.ticksFor(seconds(2));
  EXPECT_EQ(r.factory.encodes(), before + 1);
  EXPECT_EQ(r.pipe->probeUntil(), probeUntil);
  EXPECT_EQ(r.measure.health(), "idle");

  // A request made while capture fails waits for the next good capture (and
  // is answered with the keyframe sent before: nothing was encoded since).
  // With damage, so that it is not answered without a capture.
  r.ticksFor(seconds(3));
  r.desk.SetError("Capture", kCaptureBroken);
  r.desk.PushDamage(0.1);
  r.pipe->requestKeyframe();
  r.ticks->Settle();
  r.tick();
  r.tick();
  const size_t failed = r.track.count();
  r.desk.SetError("Capture", {});
  r.tick();
  ASSERT_EQ(r.track.count(), failed + 1);
  EXPECT_EQ(r.factory.encodes(), before + 1);
}

// H.264 IDR access units: SPS (log2_max_frame_num 4), PPS and an IDR slice
// with idr_pic_id 1, the same with 2, and one with 0.
const std::vector<uint8_t> kH264Key = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4,
                                       0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80,
                                       0, 0, 0, 1, 0x65, 0x88, 0x82, 0xC0};
const std::vector<uint8_t> kH264KeyOther = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4,
                                            0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80,
                                            0, 0, 0, 1, 0x65, 0x88, 0x83, 0xC0};
const std::vector<uint8_t> kH264KeyZero = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xC4,
                                           0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80,
                                           0, 0, 0, 1, 0x65, 0x88, 0x87};

// A still screen is asked for a keyframe every few seconds: the first answer
// is encoded, the next ones send the same bytes again without a capture,
// until something is encoded in between. H.264's take turns with a copy of
// another idr_pic_id; one whose id has no other of its length is encoded.
TEST(PipelineTest, RepeatedKeyframeRequestsOnAStillScreenResendTheKeyframe) {
  struct Case {
    const char* codec;
    std::vector<uint8_t> key, other;  // empty: the fake's own bytes, sent again as they are
    bool resent;
  } cases[] = {
      {"VP8", {}, {}, true},
      {"VP9", {}, {}, true},
      {"H264", kH264Key, kH264KeyOther, true},
      {"H264", kH264KeyZero, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.codec << " " << c.key.size());
    Rig<> r([&](MediaSettings& s) { s.codec = Codec{c.codec, {}}; });
    if (!c.key.empty()) r.factory.last()->SetKeyframeData(c.key);
    r.ticksFor(seconds(3));
    auto ask = [&] {
      r.pipe->requestKeyframe();
      r.ticks->Settle();
    };
    auto captures = [&] { return r.desk.Count("Capture") + r.desk.Count("CaptureView"); };
    ask();
    const size_t encodes = r.factory.encodes();
    ASSERT_TRUE(r.factory.keyframes().back());
    const size_t frames = r.track.count();
    const std::vector<uint8_t> key = r.track.data.back();
    if (!c.key.empty()) { EXPECT_EQ(key, c.key); }
    const int captured = captures();
    for (int i = 0; i < 3; i++) {
      r.ticksFor(seconds(3));
      ask();
    }
    EXPECT_EQ(r.factory.encodes(), c.resent ? encodes : encodes + 3);
    ASSERT_EQ(r.track.count(), frames + 3);
    if (c.resent) {
      EXPECT_EQ(captures(), captured);
      const std::vector<uint8_t>& other = c.other.empty() ? key : c.other;
      EXPECT_EQ(r.track.data[frames], other);
      EXPECT_EQ(r.track.data[frames + 1], key);
      EXPECT_EQ(r.track.data[frames + 2], other);
    }
    r.tick();
    EXPECT_EQ(r.measure.health(), "idle");

    // Damage that changed nothing: captured and compared, and the next one
    // of the two again.
    r.ticksFor(seconds(3));
    r.desk.PushDamage(0.1);
    const int before = captures();
    ask();
    EXPECT_GT(captures(), before);
    EXPECT_EQ(r.factory.encodes(), c.resent ? encodes : encodes + 4);
    if (c.resent) { EXPECT_EQ(r.track.data.back(), key); }

    // A change is encoded; the next request encodes a keyframe again.
    r.desk.PushDamage(0.1);
    r.desk.SetPicture(64, 48, 0xFF000000);
    r.ticksFor(seconds(3));
    const size_t afterChange = r.factory.encodes();
    ask();
    EXPECT_EQ(r.factory.encodes(), afterChange + 1);
    EXPECT_TRUE(r.factory.keyframes().back());
  }
}

TEST(PipelineTest, TooSoonSkipsTheDesktopUnlessAKeyframeIsPending) {
  Rig<> r;
  r.tick();
  const int damage = r.desk.Count("TakeDamage");
  r.pipe->update([](MediaSettings& s) { s.bitrate = 1'000'000; });  // a wake, 0 ns later
  r.ticks->Settle();
  r.tick(milliseconds(20));  // 20 ms < 3/4 of 33.3 ms
  EXPECT_EQ(r.desk.Count("TakeDamage"), damage);
  r.pipe->requestKeyframe();
  r.ticks->Settle();
  EXPECT_EQ(r.desk.Count("TakeDamage"), damage + 1);
}

TEST(PipelineTest, FrameRateChangesRearmTheTicker) {
  Rig<> r;
  r.pipe->update([](MediaSettings& s) { s.framerate = 0; });  // keeps 30
  r.ticks->Settle();
  r.pipe->update([](MediaSettings& s) { s.framerate = 60; });
  r.ticks->Settle();
  EXPECT_EQ(r.ticks->periods(), std::vector<nanoseconds>{nanoseconds(16'666'666)});
}

TEST(PipelineTest, NewEncoderOnlyForSizeOrCodecChanges) {
  Rig<> r;
  ASSERT_EQ(r.factory.calls.size(), 1u);
  EXPECT_EQ(r.factory.calls[0].framerate, 30);
  EXPECT_EQ(r.factory.calls[0].bitrate, 5'000'000);
  r.pipe->update([](MediaSettings& s) {
    s.bitrate = 2'000'000;
    s.framerate = 0;  // a setting of 0 keeps 30, for the encoder too
  });
  r.ticks->Settle();
  r.tick();
  EXPECT_EQ(r.factory.calls.size(), 1u);
  ASSERT_FALSE(r.factory.last()->Rates().empty());
  EXPECT_EQ(r.factory.last()->Rates().back().bitrate, 2'000'000);
  EXPECT_EQ(r.factory.last()->Rates().back().framerate, 30);

  r.pipe->update([](MediaSettings& s) { s.codec = Codec{"VP8", {{"x", "1"}}}; });
  r.ticks->Settle();
  r.tick();
  EXPECT_EQ(r.factory.calls.size(), 2u);  // format parameters changed
  EXPECT_TRUE(r.factory.encoders[0]->Closed());
  EXPECT_EQ(r.factory.calls[1].framerate, 30);
  r.pipe->update([](MediaSettings& s) { s.target = {32, 24}; });
  r.desk.SetPicture(640, 320, 0xFF00FF00);
  r.ticks->Settle();
  r.tick();
  ASSERT_EQ(r.factory.calls.size(), 3u);
  EXPECT_EQ(r.factory.calls[2].width, 320);  // the 160-px floor
  EXPECT_EQ(r.factory.calls[2].height, 160);
  EXPECT_TRUE(r.factory.keyframes().back());
  EXPECT_EQ(r.factory.last()->Calls().back().width, 320);
}

TEST(PipelineTest, TargetRateAndRaises) {
  struct Case {
    const char* name;
    int64_t bitrate, estimateAtOpen, estimate;
    bool wantRaise;
    int64_t wantOpenRate, wantRate;
  };
  const Case cases[] = {
      {"a quarter above is not enough", 30'000'000, 10'000'000, 12'000'000, false, 10'000'000, 0},
      {"more than a quarter", 30'000'000, 10'000'000, 12'600'000, true, 10'000'000, 12'600'000},
      {"capped at the bitrate", 12'000'000, 10'000'000, 40'000'000, true, 10'000'000, 12'000'000},
      {"0.85 of the bitrate", 12'000'000, 10'000'000, 10'300'000, true, 10'000'000, 10'300'000},
      {"bitrate below the estimate", 18'000'000, 5'000'000, 5'000'000, false, 5'000'000, 0},
      {"floor of 300k", 0, 200'000, 250'000, false, 300'000, 0},
      {"no bitrate setting", 0, 40'000'000, 40'000'000, false, 40'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> r([&](MediaSettings& s) { s.bitrate = c.bitrate; }, c.estimateAtOpen);
    r.ticksFor(seconds(3));
    EXPECT_EQ(r.factory.calls[0].bitrate, c.wantOpenRate);
    const size_t before = r.factory.encodes();
    r.pipe->setEstimate(c.estimate);  // a new estimate wakes the task
    r.ticks->Settle();
    EXPECT_EQ(r.factory.encodes(), before + (c.wantRaise ? 1 : 0));
    if (c.wantRaise) {
      EXPECT_EQ(r.factory.last()->Rates().back().bitrate, c.wantRate);
    }
  }
}

TEST(PipelineTest, CaptureFailurePolicy) {
  const base::Error switching = base::Errorf("console host: %w", desktop::ErrSwitchingDesktops);
  struct Case {
    const char* name;
    std::vector<base::Error> errors;  // one a tick
    nanoseconds step;
    bool wantFailed;
  };
  std::vector<base::Error> nineSwitchOneOther(9, switching);
  nineSwitchOneOther.push_back(kCaptureBroken);
  std::vector<base::Error> otherThenSwitching(5, kCaptureBroken);
  otherThenSwitching.resize(5 + 6, switching);
  const Case cases[] = {
      {"nine failures", std::vector<base::Error>(9, kCaptureBroken), milliseconds(34), false},
      {"ten failures", std::vector<base::Error>(10, kCaptureBroken), milliseconds(34), true},
      {"switching for 29 s", std::vector<base::Error>(30, switching), seconds(1), false},
      {"switching for 30 s", std::vector<base::Error>(31, switching), seconds(1), true},
      {"nine switching then another", nineSwitchOneOther, milliseconds(34), true},
      // Timed from the first error of the run, although that was another one.
      {"other then switching", otherThenSwitching, seconds(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> r;
    r.desk.SetIdleDamage(0.5);  // every tick wants a picture
    r.tick();
    for (const base::Error& e : c.errors) {
      r.desk.SetError("Capture", e);
      r.tick(c.step);
    }
    const base::Error failure = r.takeFailure();
    EXPECT_EQ(bool(failure), c.wantFailed) << failure.Text();
    EXPECT_EQ(r.ticks->stopped(), c.wantFailed);
    if (c.wantFailed) {
      EXPECT_EQ(failure, c.errors.back());  // the capture error itself
      EXPECT_FALSE(base::Is(failure, ErrEncoderFailed));
      EXPECT_EQ(r.measure.health(), "failed");
      EXPECT_TRUE(r.factory.encoders[0]->Closed());
    } else if (base::Is(c.errors.back(), desktop::ErrSwitchingDesktops)) {
      EXPECT_EQ(r.measure.health(), "starting");
    }
  }
}

TEST(PipelineTest, EncodeFailures) {
  for (int failures : {4, 5}) {
    SCOPED_TRACE(failures);
    Rig<> r;  // its first encoder is open and has encoded the first frame
    int left = failures - 1;
    r.factory.script = [&](encode::FakeEncoder& e) {
      if (left-- > 0) e.FailNextEncode(base::Error::New("device lost"));
    };
    r.factory.last()->FailNextEncode(base::Error::New("device lost"));
    for (int i = 0; i < 7; i++) r.tick();
    const base::Error failure = r.takeFailure();
    if (failures == 5) {
      EXPECT_TRUE(base::Is(failure, ErrEncoderFailed));
      EXPECT_EQ(failure.Text(), "5 encodes failed in a row: device lost");
      EXPECT_EQ(r.measure.health(), "failed");
      EXPECT_EQ(r.factory.calls.size(), 5u);
      for (auto& e : r.factory.encoders) EXPECT_TRUE(e->Closed());
    } else {
      EXPECT_FALSE(failure) << failure.Text();
      ASSERT_EQ(r.factory.calls.size(), 5u);  // a new encoder after each failure
      EXPECT_EQ(r.measure.health(), "running");
      EXPECT_TRUE(r.factory.encoders[4]->Calls().at(0).keyframe);
      EXPECT_FALSE(r.factory.encoders[4]->Closed());
    }
  }
}

TEST(PipelineTest, FailingNewLeavesNoEncoderOpen) {
  Rig<> r;
  r.tick();
  r.factory.failNew = base::Error::New("vpx: size 2x2 must be even and at least 16x16");
  r.pipe->update([](MediaSettings& s) { s.codec = Codec{"VP9", {}}; });
  r.ticks->Settle();
  r.tick();
  const base::Error failure = r.takeFailure();
  EXPECT_TRUE(base::Is(failure, ErrEncoderFailed));
  EXPECT_EQ(failure.Text(), "vpx: size 2x2 must be even and at least 16x16");
  ASSERT_EQ(r.factory.encoders.size(), 1u);
  EXPECT_TRUE(r.factory.encoders[0]->Closed());
  EXPECT_TRUE(r.ticks->stopped());
  EXPECT_EQ(r.measure.health(), "failed");
}

TEST(PipelineTest, UndeliveredFramesAreResentAsKeyframes) {
  struct Case {
    const char* name;
    base::Error writeError;
    size_t output;
    const char* wantLog;  // "" for no "send frame" line
  };
  const Case cases[] = {
      {"write error", base::Error::New("pacer queue full"), 100, "send frame: pacer queue full"},
      {"not bound", ErrVideoTrackNotBound, 100, ""},  // expected before the bind: not logged
      {"empty access unit", {}, 0, ""},
  };
  base::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string logPath = dir.Path(std::string("log-") + std::to_string(&c - cases));
    ASSERT_TRUE(base::OpenLogFile(logPath, 1 << 20, false).ok());
    Rig<> r;
    r.ticksFor(seconds(3));
    if (c.writeError) r.track.errors.push_back(c.writeError);
    r.factory.last()->SetOutputSize(c.output);
    r.desk.PushDamage(0.1);
    r.desk.SetPicture(64, 48, 0xFF000000);
    const int64_t sent = r.sentBytes;
    const size_t before = r.factory.encodes();
    r.tick();
    ASSERT_EQ(r.factory.encodes(), before + 1);
    EXPECT_FALSE(r.factory.keyframes().back());
    EXPECT_EQ(r.sentBytes, sent);  // onSent only after a good write
    r.factory.last()->SetOutputSize(100);
    r.tick();  // no change, but the last frame has to be made good
    ASSERT_EQ(r.factory.encodes(), before + 2);
    EXPECT_TRUE(r.factory.keyframes().back());
    EXPECT_EQ(r.sentBytes, sent + 100);
    EXPECT_EQ(r.measure.health(), "running");
    base::FlushLog();
    std::stringstream text;
    text << std::ifstream(logPath).rdbuf();
    if (*c.wantLog) {
      EXPECT_NE(text.str().find(c.wantLog), std::string::npos) << text.str();
    } else {
      EXPECT_EQ(text.str().find("send frame"), std::string::npos) << text.str();
    }
  }
  base::SetLogFile(nullptr, true);
}

TEST(PipelineTest, DamageRowsAndThePointer) {
  Rig<desktop::FakeFullDesktop> r([](MediaSettings& s) { s.bakeCursor = true; });
  r.desk.SetCursor(desktop::Cursor{
      .Serial = 1, .Width = 2, .Height = 2, .Pixels = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}});
  r.desk.SetPointer(desktop::Point{10, 10});
  r.desk.SetDamageRows(0, 0, true);  // nothing changed, and the rows say so
  r.tick();
  r.ticksFor(seconds(3));
  const int captures = r.captures();
  const int rows = r.desk.Count("TakeDamageRows");
  const int pointer = r.desk.Count("Pointer");
  r.ticksFor(seconds(1));  // static: one damage and one pointer call a tick
  EXPECT_EQ(r.desk.Count("TakeDamageRows") - rows, 30);
  EXPECT_EQ(r.desk.Count("Pointer") - pointer, 30);
  EXPECT_EQ(r.desk.Count("TakeDamage"), 0);  // the rows are preferred
  EXPECT_EQ(r.captures(), captures);

  // The pointer moves without any damage: captured and sent again.
  const size_t encodes = r.factory.encodes();
  r.desk.SetPointer(desktop::Point{30, 30});
  r.tick();
  EXPECT_EQ(r.captures(), captures + 1);
  EXPECT_EQ(r.factory.encodes(), encodes + 1);

  // A change outside the reported rows is not looked at while the rows are
  // known to cover every change...
  r.ticksFor(seconds(3));
  std::vector<uint8_t> bgra;
  for (int i = 0; i < 64 * 48; i++) bgra.insert(bgra.end(), {0x60, 0x40, 0x20, 0xFF});
  bgra[size_t(40 * 64) * 4] = 0;  // row 40
  r.desk.SetPicture(64, 48, bgra);
  r.desk.SetDamageRows(0, 1, true);
  r.desk.PushDamage(0.01);
  const size_t before = r.factory.encodes();
  r.tick();
  EXPECT_EQ(r.factory.encodes(), before);
  // ... and the whole picture is compared once the desktop cannot tell.
  r.desk.SetDamageRows(0, 1, false);
  r.desk.PushDamage(0.01);
  r.tick();
  EXPECT_EQ(r.factory.encodes(), before + 1);
}

// The Windows-like desktop shows its picture in place: it is read there,
// shrunk or copied into the stored picture, and the pointer drawn into a
// copy, never into the desktop's buffer. Whichever buffers trade places,
// the stored picture stays the one encoded last.
TEST(PipelineTest, APictureInViewIsReadInPlaceAndStoredRight) {
  struct Case {
    const char* name;
    bool pointer;
    StreamDimensions target;
    int x, y;  // where the pointer's pixel lands in the encoded picture
  };
  const Case cases[] = {
      {"whole picture", false, {}, 10, 10},
      {"halved", false, {320, 160}, 5, 5},
      {"whole with the pointer", true, {}, 10, 10},
      {"halved with the pointer", true, {320, 160}, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig<> r([&](MediaSettings& s) {
      s.bakeCursor = c.pointer;
      s.target = c.target;
    });
    // A 2x2 white pointer at (10, 10) also covers a whole pixel when halved.
    r.desk.SetCursor(desktop::Cursor{.Serial = 1, .Width = 2, .Height = 2,
                                     .Pixels = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}});
    r.desk.SetPointer(desktop::Point{10, 10});
    r.desk.SetPicture(640, 320, 0xFF204060);
    r.desk.PushDamage(0.01);
    r.tick();
    EXPECT_EQ(r.factory.calls.back().width, c.target.Width ? 320 : 640);
    const std::array<uint8_t, 4> white{0xFF, 0xFF, 0xFF, 0xFF};
    const std::array<uint8_t, 4> first{0x60, 0x40, 0x20, 0xFF};
    EXPECT_EQ(r.factory.lastPixel(c.x, c.y), c.pointer ? white : first);
    EXPECT_EQ(r.factory.lastPixel(1, 1), first);
    r.ticksFor(seconds(3));  // idle by now
    size_t encodes = r.factory.encodes();

    // Redrawn as it was: compared against what was stored, and nothing is sent.
    r.desk.PushDamage(0.5);
    r.tick();
    EXPECT_EQ(r.factory.encodes(), encodes);
    EXPECT_EQ(r.measure.health(), "idle");

    // A new picture is sent, and then it is the one compared against.
    r.desk.SetPicture(640, 320, 0xFF0A0B0C);
    r.desk.PushDamage(0.5);
    r.tick();
    EXPECT_EQ(r.factory.encodes(), encodes + 1);
    EXPECT_EQ(r.factory.lastPixel(1, 1), (std::array<uint8_t, 4>{0x0C, 0x0B, 0x0A, 0xFF}));
    r.ticksFor(seconds(3));
    encodes = r.factory.encodes();
    r.desk.PushDamage(0.5);
    r.tick();
    EXPECT_EQ(r.factory.encodes(), encodes);
    EXPECT_EQ(r.desk.Count("Capture"), 0);
    EXPECT_GT(r.desk.Count("CaptureView"), 100);
  }
}

TEST(PipelineTest, StopBeforeStartAndTwice) {
  base::FakeClock clock;
  desktop::FakeDesktop desk;
  fakeFactory factory;
  recordingTrack track;
  measurement measure(clock);
  pipeline p({.desktop = &desk, .track = &track, .factory = &factory, .measure = &measure,
              .clock = &clock});
  p.stop();
  p.stop();
  p.start();  // a stopped pipeline's task ends at once
  p.stop();
  EXPECT_EQ(desk.Count("TakeDamage"), 0);
}

TEST(PipelineTest, ProbeCeiling) {
  {
    Rig<> idle([](MediaSettings& s) {
      s.bitrate = 12'000'000;
      s.connected = false;
    });
    EXPECT_EQ(idle.pipe->probeCeiling(), 0);
  }
  Rig<> r([](MediaSettings& s) { s.bitrate = 12'000'000; });
  const base::SteadyTime changed = r.clock.Now();  // the first frame
  EXPECT_EQ(r.pipe->probeCeiling(), 12'000'000);
  EXPECT_EQ(r.pipe->probeCeilingAt(changed + seconds(59)), 12'000'000);
  EXPECT_EQ(r.pipe->probeCeilingAt(changed + seconds(60)), 0);
  r.pipe->update([](MediaSettings& s) { s.paused = true; });
  EXPECT_EQ(r.pipe->probeCeiling(), 0);
}

// Through the real track: the RTP timestamps follow the capture times on the
// same clock, whatever the encoding takes.
TEST(PipelineTest, TrackStampsTheCaptureTimes) {
  struct rtpLog : rtc::TrackLocalWriter {
    base::Error WriteRTP(const rtc::RtpHeader& h, std::span<const uint8_t>) override {
      std::lock_guard lock(mu);
      if (h.marker) stamps.push_back(h.timestamp);
      return {};
    }
    std::mutex mu;
    std::vector<uint32_t> stamps;
  };
  base::FakeClock clock;
  desktop::FakeDesktop desk;
  desk.SetPicture(64, 48, 0xFF336699);
  fakeFactory factory;
  measurement measure(clock);
  videoTrack track(clock);
  auto log = std::make_shared<rtpLog>();
  rtc::RtpCodecParameters vp8{.capability = {.mimeType = "video/VP8", .clockRate = 90000},
                              .payloadType = 96};
  ASSERT_TRUE(track.Bind({.id = "b", .codecs = {vp8}, .ssrc = 7, .writer = log}).ok());
  auto t = std::make_unique<manualTicks>();
  manualTicks* ticks = t.get();
  pipeline p({.desktop = &desk, .track = &track, .factory = &factory, .measure = &measure,
              .clock = &clock, .ticks = std::move(t), .scalerWorkers = 1});
  p.update([](MediaSettings& s) {
    s.framerate = 30;
    s.codec = Codec{"VP8", {}};
    s.connected = true;
  });
  p.start();
  ticks->Settle();
  for (int i = 0; i < 3; i++) {
    // The picture of 40 ms comes out of the encoder only with the next one's,
    // and still goes out as its own frame at its own time.
    if (i == 0) factory.last()->HoldNextUnit();
    clock.Advance(milliseconds(40));
    ticks->Tick();
  }
  p.stop();
  EXPECT_EQ(log->stamps, (std::vector<uint32_t>{0, 3600, 7200, 10800}));
  EXPECT_TRUE(track.hasMedia());
  EXPECT_EQ(measure.snapshot()["framesSubmitted"], 4);
  EXPECT_EQ(p.framesEncoded(), 4);
}

TEST(ClockTicksTest, CoalescesAndDropsMissedTicks) {
  base::FakeClock clock;
  auto t = clockTicks(clock, milliseconds(10));
  t->Wake();
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(milliseconds(50));  // five periods missed
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);  // takes the wake too
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);  // no burst of old ticks
  clock.Advance(milliseconds(10));
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);
  t->SetPeriod(milliseconds(40));
  clock.Advance(milliseconds(39));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(milliseconds(1));

  // Resting: ticks that came due meanwhile are dropped, the wake-up restarts
  // the ticker a period on.
  t->Rest();
  clock.Advance(seconds(1));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(milliseconds(39));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);
  t->Rest();
  t->Stop();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kStop);  // stop wins
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kStop);
}

// A change notice while the ticker runs (40 ms period): a tick up to 10 ms
// before the one due, but no sooner than 31.25 ms after the last tick or the
// last capture's start (three quarters and a margin); the schedule keeps its
// period. While resting, a wake-up.
TEST(ClockTicksTest, AChangeNoticeBringsTheDueTickForward) {
  using std::chrono::microseconds;
  base::FakeClock clock;
  auto t = clockTicks(clock, milliseconds(40));
  clock.Advance(milliseconds(40));
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);  // at 40 ms; 80 is due
  clock.Advance(milliseconds(29));
  t->NoticeChange();  // at 69 ms: 71.25 instead of 80
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(milliseconds(2));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);  // 71 ms
  clock.Advance(microseconds(250));
  t->Wake();  // a tick takes it too
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);  // 71.25 ms, for 80: 120 is due
  clock.Advance(milliseconds(1));
  t->NoticeChange();  // 102.5 would be far enough from the last: 110, a quarter before 120
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(microseconds(37750) - microseconds(1));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(microseconds(1));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);  // 110 ms; 160 is due
  clock.Advance(milliseconds(40));
  t->NoticeChange();  // 150 ms: at once
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);
  clock.Advance(milliseconds(39));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);  // 189 ms: the schedule's 200 is due
  clock.Advance(milliseconds(11));
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);  // 200 ms; 240 is due
  // Counted from the capture's start when it began later than its tick.
  t->CaptureBegan(clock.Now() + milliseconds(5));
  clock.Advance(milliseconds(31));
  t->NoticeChange();  // 231 ms: 31 after the tick, 26 after the capture began
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(microseconds(5250));
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kTick);  // 236.25 ms; 280 is due

  // Notices as they come: ticks no closer than 31.25 ms, and the 60 in 2.4 s
  // that the period makes.
  for (int every : {1, 5, 20, 35}) {
    std::vector<base::SteadyTime> at;
    for (int ms = 0; ms < 2400; ms++) {
      clock.Advance(milliseconds(1));
      if (ms % every == 0) t->NoticeChange();
      t->Wake();
      if (t->Next() == pipelineTicks::Event::kTick) at.push_back(clock.Now());
    }
    for (size_t i = 1; i < at.size(); i++) EXPECT_GE(at[i] - at[i - 1], microseconds(31250)) << every;
    EXPECT_GE(at.size(), 59u) << every;
    EXPECT_LE(at.size(), 61u) << every;
  }

  t->Rest();
  clock.Advance(seconds(1));
  t->NoticeChange();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
  clock.Advance(milliseconds(29));
  t->NoticeChange();  // the wake-up counts as this period's frame
  t->Wake();
  EXPECT_EQ(t->Next(), pipelineTicks::Event::kWake);
}

}  // namespace
}  // namespace session
