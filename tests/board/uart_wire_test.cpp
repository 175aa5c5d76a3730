// Serial line timing and rings, the I2C master's return codes and bus log, and pins.
#include <vector>

#include "board/board.h"
#include "board/registers.h"
#include "board_fixture.h"
#include "board_host/image_cycles.h"

namespace board_test {
namespace {

constexpr uint64_t kByteThirds = 6250;  // 10 bits at 38400 baud, in thirds of a cycle

TEST_F(BoardTest, BytesLeaveBackToBackAtTheEndOfTheirStopBit) {
  boot();
  b.run_for(ms(10));
  const size_t before = b.serial_output().size();
  Cycles start = 0;
  b.run_in_device([&] {
    start = b.now();
    Serial1.print("ABC");
  });
  b.run_for(ms(5));
  const auto& out = b.serial_output();
  ASSERT_EQ(out.size(), before + 3);
  // The first byte starts as it is written; the others follow without a gap, on the exact
  // 208 1/3-cycle bit clock.
  const Cycles first = out[before].time;
  EXPECT_GE(first, start + 2083);
  EXPECT_LE(first, start + 2084 + 130);  // after the cost of the write
  for (int i = 1; i < 3; ++i) {
    EXPECT_NEAR(static_cast<double>(out[before + i].time - first), i * kByteThirds / 3.0, 1.0);
  }
  EXPECT_EQ(out[before + 2].byte, 'C');
}

TEST_F(BoardTest, WriteWaitsOnlyWhileTheTransmitRingIsFull) {
  boot();
  b.run_for(ms(10));
  Cycles spent_small = 0;
  Cycles spent_big = 0;
  b.run_in_device([&] {
    const Cycles t0 = b.now();
    for (int i = 0; i < 100; ++i) {
      Serial1.write('a');
    }
    spent_small = b.now() - t0;
  });
  b.run_for(ms(300));
  b.run_in_device([&] {
    const Cycles t0 = b.now();
    for (int i = 0; i < 600; ++i) {
      Serial1.write('b');
    }
    spent_big = b.now() - t0;
  });
  EXPECT_LT(spent_small, 100 * 130u);  // the cost of the calls, no waiting
  // 511 queued plus one in the shift register; the other 88 each wait for a byte time.
  EXPECT_NEAR(static_cast<double>(spent_big), 88 * 2083.33, 3000);
  b.run_for(ms(400));
  EXPECT_EQ(b.serial_text().size(), 6 + 700u);
}

TEST_F(BoardTest, ReceiveRingHolds511BytesAndLosesTheRest) {
  boot();
  b.run_for(ms(10));
  std::string sent;
  for (int i = 0; i < 600; ++i) {
    sent.push_back(static_cast<char>('0' + i % 10));
  }
  b.serial_send(sent);
  // 600 bytes need 156.25 ms on the line.
  b.run_for(ms(157));
  EXPECT_EQ(Serial1.rx.size(), 511u);
  std::string got;
  b.run_in_device([&] {
    EXPECT_EQ(Serial1.available(), 511);
    while (Serial1.available() > 0) {
      got.push_back(static_cast<char>(Serial1.read()));
    }
    EXPECT_EQ(Serial1.read(), -1);
  });
  EXPECT_EQ(got, sent.substr(0, 511));
}

TEST_F(BoardTest, ReceivedByteArrivesAfterTenBitTimes) {
  boot();
  b.run_for(ms(10));
  std::vector<board_host::SerialByte> in;
  b.on_serial_input([&](const board_host::SerialByte& s) { in.push_back(s); });
  const Cycles t0 = b.now();
  b.serial_send("@I");
  b.run_until(t0 + 2083);
  EXPECT_EQ(Serial1.rx.size(), 0u);
  b.run_for(ms(1));
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].time, t0 + 2084);  // 2083 1/3, up to the next whole cycle
  EXPECT_EQ(in[1].time, t0 + 4167);
  EXPECT_EQ(Serial1.rx.size(), 2u);
}

TEST_F(BoardTest, LineDamageChangesAByteOrMarksAFramingErrorAndTheByteIsKept) {
  boot();
  b.run_for(ms(10));
  std::vector<board_host::SerialByte> in;
  b.on_serial_input([&](const board_host::SerialByte& s) { in.push_back(s); });
  int n = 0;
  b.set_serial_line_damage([&](board_host::SerialByte& s) {
    if (n++ == 0) {
      s.byte ^= 0x01;  // a data bit
    } else {
      s.framing_error = true;  // the stop bit
    }
  });
  b.serial_send("AB");
  b.run_for(ms(2));
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].byte, 'A' ^ 0x01);
  EXPECT_FALSE(in[0].framing_error);
  EXPECT_EQ(in[1].byte, 'B');
  EXPECT_TRUE(in[1].framing_error);
  std::string got;
  b.run_in_device([&] {
    while (Serial1.available() > 0) {
      got.push_back(static_cast<char>(Serial1.read()));
    }
  });
  EXPECT_EQ(got, std::string("@B"));
}

// A device that acknowledges its address and the first `ack_bytes` data bytes, and keeps the
// master's acknowledge of each byte it sent.
struct FakeDevice : board_host::I2cDevice {
  int ack_bytes = 100;
  int written = 0;
  uint8_t next = 0x10;
  std::vector<Cycles> stops;
  std::vector<bool> acks;
  bool i2c_start(bool) override {
    written = 0;
    return true;
  }
  bool i2c_write(uint8_t) override { return written++ < ack_bytes; }
  int i2c_read() override { return next++; }
  void i2c_ack(bool ack) override { acks.push_back(ack); }
  void i2c_stop() override { stops.push_back(Board::instance().now()); }
};

// The device at 0x1D on the bus of a started board, the bus log empty.
void start_with_device(Board& b, FakeDevice& dev) {
  b.run_for(ms(10));
  b.attach_i2c(0x1D, &dev);
  b.clear_i2c_log();
}

TEST_F(BoardTest, WireReturnCodesAndBusLog) {
  boot();
  FakeDevice dev;
  start_with_device(b, dev);
  b.run_in_device([&] {
    // Absent address: not acknowledged, nothing received.
    Wire.beginTransmission(0x53);
    Wire.write(0x2D);
    EXPECT_EQ(Wire.endTransmission(), 2);
    EXPECT_EQ(Wire.requestFrom(0x53, 6), 0);
    EXPECT_EQ(Wire.available(), 0);
    EXPECT_EQ(Wire.read(), -1);
    // Present: done, then a data byte refused.
    Wire.beginTransmission(0x1D);
    Wire.write(1);
    Wire.write(2);
    EXPECT_EQ(Wire.endTransmission(), 0);
    dev.ack_bytes = 1;
    Wire.beginTransmission(0x1D);
    Wire.write(1);
    Wire.write(2);
    Wire.write(3);
    EXPECT_EQ(Wire.endTransmission(), 3);
    // Reads are clamped to the 32-byte buffer.
    EXPECT_EQ(Wire.requestFrom(0x1D, 40), 32);
    EXPECT_EQ(Wire.available(), 32);
    EXPECT_EQ(Wire.read(), 0x10);
    // The transmit buffer takes 32 bytes.
    Wire.beginTransmission(0x1D);
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(Wire.write(static_cast<uint8_t>(i)), 1u);
    }
    EXPECT_EQ(Wire.write(0xFF), 0u);
  });
  const auto& log = b.i2c_log();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_FALSE(log[0].acked);
  EXPECT_TRUE(log[0].bytes.empty());
  EXPECT_FALSE(log[1].acked);
  EXPECT_TRUE(log[1].read);
  EXPECT_EQ(log[2].bytes, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(log[3].bytes, (std::vector<uint8_t>{1, 2}));  // stopped at the refused byte
  EXPECT_EQ(log[4].bytes.size(), 32u);
  // The master acknowledged each byte it read but the last.
  std::vector<bool> acks(32, true);
  acks.back() = false;
  EXPECT_EQ(dev.acks, acks);
  // As long as on the chip image: its fixed part (start, address, stop) and two bytes.
  const board_host::BusTiming w = board_host::image_bus_timing(false, 0);
  EXPECT_EQ(log[2].end - log[2].start, w.fixed + 2 * w.per_byte);
  EXPECT_EQ(log[0].end - log[0].start, w.fixed);
  // Every transaction to the device ends with a stop.
  EXPECT_EQ(dev.stops.size(), 3u);
}

TEST_F(BoardTest, WireReadOfNoBytesAddressesTheDeviceAndStops) {
  boot();
  FakeDevice dev;
  start_with_device(b, dev);
  b.run_in_device([&] {
    EXPECT_EQ(Wire.requestFrom(0x1D, 0), 0);
    EXPECT_EQ(Wire.available(), 0);
    EXPECT_EQ(Wire.requestFrom(0x53, 0), 0);  // nobody there
  });
  const auto& log = b.i2c_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].acked);
  EXPECT_TRUE(log[0].read);
  // The one byte the device sends once addressed is clocked in, refused and dropped.
  EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{0x10}));
  EXPECT_EQ(dev.acks, std::vector<bool>{false});
  const board_host::BusTiming r = board_host::image_bus_timing(true, 0);
  EXPECT_EQ(log[0].end - log[0].start, r.fixed + r.per_byte);
  EXPECT_FALSE(log[1].acked);
  EXPECT_EQ(dev.stops.size(), 1u);
}

// A transaction lasts as long as the image's in the alarms' state at its start: the tick,
// which stretches its bytes, costs less while an alarm is up.
TEST_F(BoardTest, WireTransferLastsAsTheImagesInTheAlarmsStateAtItsStart) {
  boot();
  FakeDevice dev;
  start_with_device(b, dev);
  const struct {
    uint8_t severe, light;
    int state;
  } cases[] = {{0, 0, 0}, {0, 1, 2}, {1, 1, 3}};
  for (const auto& c : cases) {
    sym<volatile uint8_t>("cimpacto_grave") = c.severe;
    sym<volatile uint8_t>("cimpacto_leve") = c.light;
    b.clear_i2c_log();
    b.run_in_device([&] { EXPECT_EQ(Wire.requestFrom(0x1D, 6), 6); });
    ASSERT_EQ(b.i2c_log().size(), 1u);
    const board_host::BusTiming r = board_host::image_bus_timing(true, c.state);
    EXPECT_EQ(b.i2c_log()[0].end - b.i2c_log()[0].start, r.fixed + 6 * r.per_byte)
        << "state " << c.state;
  }
}

// A handler the chip's bus handler waits for (one of its priority that is not the tick: here
// the watchdog's early warning, which runs for some 3 ms) holds a transfer it overlaps: the bytes
// still to clock follow its end, none of them is clocked while it runs.
TEST_F(BoardTest, HandlerAtTheBusPriorityHoldsTheWireTransferItOverlaps) {
  boot(kSlowWarning);
  FakeDevice dev;
  start_with_device(b, dev);
  const board_host::BusTiming r = board_host::image_bus_timing(true, 0);
  const Cycles bus = r.fixed + 32 * r.per_byte;
  b.schedule(b.now() + r.fixed + 5 * r.per_byte, [&] { b.chip().kernel.pend(board::WDT_IRQn); });
  b.run_in_device([&] { EXPECT_EQ(Wire.requestFrom(0x1D, 32), 32); });
  ASSERT_EQ(b.i2c_log().size(), 1u);
  const Cycles took = b.i2c_log()[0].end - b.i2c_log()[0].start;
  // The handler waits out three changes of millis(): between 2 and 3 ms. The byte in progress
  // may end within that time; all the others wait. (Clocked on meanwhile, the transfer would
  // end with the handler, at most some 0.6 ms past its usual length.)
  EXPECT_GE(took, bus + ms(2) - r.per_byte);
  EXPECT_LE(took, bus + ms(3) + r.per_byte);
}

// A call of the buffered Wire layer costs what the image's function of that name does: the
// transmit buffer's write is a function of its own there, and an event that comes due among
// such calls runs at the first one that reaches its time; the receive buffer's calls are
// inlined into their callers there, whose measured cycles hold them, and cost nothing here.
TEST_F(BoardTest, WireBufferCallsChargeTheImagesCyclesAndRunDueEvents) {
  boot();
  b.run_for(ms(10));
  FakeDevice dev;
  b.attach_i2c(0x1D, &dev);
  const Cycles write = board_host::image_cycles("TwoWire::write");
  ASSERT_GT(write, 0u);
  int calls = 0;
  int fired_at_call = -1;
  Cycles t0 = 0;
  Cycles t1 = 0;
  Cycles t2 = 0;
  b.run_in_device([&] {
    Wire.requestFrom(0x1D, 32);
    t0 = b.now();
    for (int i = 0; i < 40; ++i) {
      if (i % 2 == 0) {
        Wire.available();
      } else {
        Wire.read();
      }
    }
    t1 = b.now();
    b.schedule(t1 + 10 * write + 7, [&] { fired_at_call = calls; });
    Wire.beginTransmission(0x1D);
    for (; calls < 20; ++calls) {
      Wire.write(static_cast<uint8_t>(calls));
    }
    t2 = b.now();
  });
  EXPECT_EQ(t1 - t0, 20u * board_host::image_cycles("TwoWire::available") +
                         20u * board_host::image_cycles("TwoWire::read"));
  EXPECT_EQ(fired_at_call, 10);
  EXPECT_EQ(t2 - t1, board_host::image_cycles("TwoWire::beginTransmission") + 20u * write);
}

TEST_F(BoardTest, HungTransactionLetsTheWatchdogRestart) {
  boot(kBusy);
  FakeDevice dev;
  b.attach_i2c(0x53, &dev);
  b.run_for(ms(200));
  b.hang_i2c_at(b.now());
  b.run_for(ms(100));
  const uint32_t ticks_at_hang = sym<uint32_t>("ticks");
  b.run_for(ms(100));
  EXPECT_GT(sym<uint32_t>("ticks"), ticks_at_hang + 90);  // interrupts keep running
  EXPECT_EQ(b.restarts(), 1u);
  b.run_for(ms(2000));
  EXPECT_EQ(b.restarts(), 2u);
  EXPECT_EQ(b.last_reset_cause(), board_host::ResetCause::Watchdog);
}

TEST_F(BoardTest, PinModesPullsAndEdges) {
  boot();
  b.run_for(ms(5));
  EXPECT_EQ(b.pin_mode(8), OUTPUT);
  EXPECT_EQ(b.pin_level(22), 1);  // pull-up
  EXPECT_EQ(b.pin_level(17), 0);  // pull-down
  b.drive_pin(17, 1);
  EXPECT_EQ(b.pin_level(17), 1);
  b.drive_pin(22, 0);
  EXPECT_EQ(b.pin_level(22), 0);
  b.drive_pin(22, -1);
  EXPECT_EQ(b.pin_level(22), 1);
  const size_t edges = b.pin_edges().size();
  b.run_in_device([&] {
    EXPECT_EQ(digitalRead(17), 1);
    digitalWrite(8, HIGH);
    pinMode(8, OUTPUT);  // again: keeps the level
    EXPECT_EQ(digitalRead(8), 1);
    digitalWrite(8, HIGH);  // no change, no edge
    pinMode(30, INPUT_PULLUP);
    pinMode(40, OUTPUT);  // not a pin: ignored
    digitalWrite(40, HIGH);
    digitalWrite(8, LOW);
  });
  ASSERT_EQ(b.pin_edges().size(), edges + 2);
  EXPECT_EQ(b.pin_edges()[edges].pin, 8u);
  EXPECT_EQ(b.pin_edges()[edges].level, 1);
  EXPECT_EQ(b.pin_edges()[edges + 1].level, 0);
  EXPECT_GT(b.pin_edges()[edges + 1].time, b.pin_edges()[edges].time);
  EXPECT_EQ(b.pin_level(30), 1);
}

}  // namespace
}  // namespace board_test
