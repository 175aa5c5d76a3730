// The tool's link and memory operations against a fake device on a pseudo-terminal: the fake
// answers like the firmware does, and misbehaves on request to exercise the recovery rules.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "device_response.h"
#include "impact/frames.h"
#include "link.h"
#include "serial_port.h"

namespace f = impact::frames;
using namespace impact::cfg;
using Bytes = std::vector<uint8_t>;

namespace {

enum class Fault { kNone, kSilent, kFalloCheck, kBadCrc, kStaleFirst, kRefuse };

// Answers read and write requests on a 1024-byte memory, one fault per request index.
class FakeDevice {
 public:
  explicit FakeDevice(std::vector<Fault> faults) : faults_(std::move(faults)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_name_ = ptsname(master_);
    for (size_t i = 0; i < mem_.size(); ++i)
      mem_[i] = static_cast<uint8_t>(i * 7);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDevice() {
    stop_ = true;
    thread_.join();
    close(master_);
  }
  const std::string& port() const { return slave_name_; }
  std::vector<Bytes> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  uint8_t mem(size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return mem_[i];
  }

 private:
  void send(const Bytes& b) { (void)!write(master_, b.data(), b.size()); }
  void handle(const Bytes& req) {
    const size_t index = requests_.size();
    requests_.push_back(req);
    const Fault fault = index < faults_.size() ? faults_[index] : Fault::kNone;
    const uint8_t cmd = req[5], sub = req[6], n = req[10];
    const uint32_t pos = static_cast<uint32_t>(req[7]) << 16 | req[8] << 8 | req[9];
    const uint16_t addr = pos & 0xFFFF;
    if (fault == Fault::kSilent)
      return;
    if (fault == Fault::kFalloCheck) {
      send({'f', 'a', 'l', 'l', 'o', ' ', 'c', 'h', 'e', 'c', 'k', ':', '1', 'A', '\r', '\n'});
      return;
    }
    Bytes data;
    uint8_t res = 1;
    if (cmd == 0) {
      for (size_t i = 0; i < n; ++i)
        data.push_back(mem_[(addr + i) % 1024]);
    } else if (cmd == 1) {
      for (size_t i = 0; i < n; ++i)
        mem_[(addr + i) % 1024] = req[11 + i];
    }
    if (fault == Fault::kRefuse)
      res = 0;
    if (fault == Fault::kStaleFirst)
      send(impact_tool_test::device_response(cmd, sub, pos + 1, 1, data));
    Bytes r = impact_tool_test::device_response(cmd, sub, pos, res, data);
    if (fault == Fault::kBadCrc)
      r.back() ^= 0xFF;
    send({'t', 'x', 't', '\r', '\n'});
    send(r);
  }
  void serve() {
    Bytes buf;
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0 || !(p.revents & POLLIN))
        continue;
      uint8_t tmp[256];
      const ssize_t got = read(master_, tmp, sizeof tmp);
      if (got <= 0)
        continue;
      buf.insert(buf.end(), tmp, tmp + got);
      // Whole requests only; the tool sends one at a time.
      while (buf.size() >= 5 && buf[0] == '@' && buf.size() >= buf[4]) {
        Bytes req(buf.begin(), buf.begin() + buf[4]);
        buf.erase(buf.begin(), buf.begin() + buf[4]);
        std::lock_guard<std::mutex> g(m_);
        handle(req);
      }
    }
  }

  std::vector<Fault> faults_;
  int master_ = -1;
  std::string slave_name_;
  std::array<uint8_t, 1024> mem_{};
  std::vector<Bytes> requests_;
  std::mutex m_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Session {
  explicit Session(FakeDevice& dev, int retries = 2, Millis quiet = Millis(20)) {
    std::string err;
    EXPECT_TRUE(port.open(dev.port(), err)) << err;
    LinkOptions o;
    o.timeout = Millis(1000);  // generous: the fake answers at once
    o.quiet = quiet;           // the fake keeps no buffer to drop
    o.retries = retries;
    o.note = [this](const std::string& s) { notes += s + "\n"; };
    link.emplace(port, o);
    device.emplace(*link);
  }
  SerialPort port;
  std::optional<Link> link;
  std::optional<Device> device;
  std::string notes;
};

}  // namespace

TEST(Device, ReadAndWriteSplitIntoFrameSizedRequests) {
  FakeDevice dev({});
  Session s(dev);
  Bytes all;
  std::string err;
  size_t last_progress = 0;
  ASSERT_EQ(s.device->read(0, 1024, all, err, [&](size_t d, size_t) { last_progress = d; }),
            Status::kOk)
      << err;
  ASSERT_EQ(all.size(), 1024u);
  for (size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(all[i], static_cast<uint8_t>(i * 7)) << i;
  EXPECT_EQ(last_progress, 1024u);
  auto reqs = dev.requests();
  ASSERT_EQ(reqs.size(), 21u);  // 20 x 51 + 4
  EXPECT_EQ(reqs[20][10], 4);
  EXPECT_EQ(reqs[20][8] << 8 | reqs[20][9], 1020);

  const Bytes data(200, 0xA5);
  ASSERT_EQ(s.device->write(800, data, err), Status::kOk) << err;
  reqs = dev.requests();
  ASSERT_EQ(reqs.size(), 23u);
  EXPECT_EQ(reqs[21][10], 115);
  EXPECT_EQ(reqs[22][10], 85);
  EXPECT_EQ(reqs[22][8] << 8 | reqs[22][9], 915);
  EXPECT_EQ(dev.mem(999), 0xA5);
  EXPECT_EQ(dev.mem(1000), static_cast<uint8_t>(1000 * 7));
  EXPECT_NE(s.link->take_text().find("txt\r\n"), std::string::npos);
}

TEST(Link, RetriesAfterEachKindOfFailedExchange) {
  struct Case {
    Fault fault;
    const char* reason;
  };
  const Case cases[] = {{Fault::kSilent, "no response"},
                        {Fault::kFalloCheck, "fallo check:"},
                        {Fault::kBadCrc, "bad CRC"}};
  for (const auto& c : cases) {
    FakeDevice dev({c.fault});
    // Silence long enough that a prompt failure still has some left on a loaded machine, and
    // shorter than the time-out, which is silence enough by itself.
    Session s(dev, 2, Millis(500));
    Bytes out;
    std::string err;
    EXPECT_EQ(s.device->read(10, 3, out, err), Status::kOk) << c.reason << ": " << err;
    EXPECT_EQ(out, (Bytes{70, 77, 84})) << c.reason;
    EXPECT_EQ(dev.requests().size(), 2u) << c.reason;
    EXPECT_NE(s.notes.find("retry 1 of 2 after"), std::string::npos) << s.notes;
    EXPECT_NE(s.notes.find(c.reason), std::string::npos) << c.reason << ": " << s.notes;
    // A time-out has already been silence enough; a prompt failure still has some to wait.
    EXPECT_EQ(s.notes.find("of silence") == std::string::npos, c.fault == Fault::kSilent)
        << s.notes;
  }
}

TEST(Link, StopRequestEndsAnExchangeAtOnceWithoutRetrying) {
  FakeDevice dev({Fault::kSilent});
  Session s(dev);
  // The request comes while the link waits for an answer that never comes: a minute's
  // time-out and two retries would hold the test far longer than its limit.
  int asked = 0;
  std::string notes;
  LinkOptions o;
  o.timeout = Millis(60000);
  o.stop = [&] { return ++asked > 2; };
  o.note = [&](const std::string& n) { notes += n; };
  Link link(s.port, o);
  Device device(link);
  Bytes out;
  std::string err;
  EXPECT_EQ(device.read(0, 4, out, err), Status::kNoLink);
  EXPECT_EQ(err, "interrupted");
  EXPECT_EQ(notes, "");  // no retry
}

TEST(Link, GivesUpAfterRetriesAndSaysWhatWasTried) {
  FakeDevice dev({Fault::kFalloCheck, Fault::kFalloCheck});
  Session s(dev, 1);
  Bytes out;
  std::string err;
  EXPECT_EQ(s.device->read(0, 21, out, err), Status::kNoLink);
  EXPECT_EQ(dev.requests().size(), 2u);
  EXPECT_NE(err.find("no working link on " + dev.port()), std::string::npos) << err;
  EXPECT_NE(err.find("2 attempts"), std::string::npos) << err;
}

TEST(Link, IgnoresStaleResponseAndReportsRefusal) {
  FakeDevice dev({Fault::kStaleFirst, Fault::kRefuse});
  Session s(dev);
  Bytes out;
  std::string err;
  ASSERT_EQ(s.device->read(5, 2, out, err), Status::kOk) << err;
  EXPECT_EQ(out, (Bytes{35, 42}));
  EXPECT_EQ(dev.requests().size(), 1u);  // the stale answer did not end the exchange early
  EXPECT_EQ(s.device->write(1000, {1, 2}, err), Status::kRefused);
  EXPECT_EQ(err, "the device refused the write of 2 bytes at 0x3E8 (Resultado 0)");
}

TEST(DiffSpans, MergesShortGapsAndSplitsLongRuns) {
  Bytes have(1024, 0);
  Bytes want = have;
  for (size_t i : {3, 10, 30})
    want[i] = 1;  // 10 - 3 = 7: merged; 30 - 10 = 20: apart
  for (size_t i = 500; i < 700; ++i)
    want[i] = 2;  // 200 bytes: two requests
  const auto spans = diff_spans(have, want);
  const std::vector<std::pair<uint32_t, size_t>> expected = {
      {3, 8}, {30, 1}, {500, 115}, {615, 85}};
  EXPECT_EQ(spans, expected);
  EXPECT_TRUE(diff_spans(have, have).empty());
}
