// ADXL345 accelerometer as the firmware sees it on the I2C bus of the simulated board.
//
// A register file behind the byte-level I2C interface, a 32-entry FIFO and a sample clock that
// runs in the board's virtual time, so that the race between the chip's output data rate and
// 100 kHz bus reads is the real one. INT1 drives board pin 17. Samples are taken when something
// looks (a bus phase, an observer below) or when INT1 is due to change (a scheduled event):
// in between nothing could tell them apart from samples taken one by one.
// Faults: no answer at all, answers stop at a given time, bursts cut short.
//
// Behaviour where the chip's documentation is silent, as chosen here:
// - A read with no write first continues from the register pointer; it runs past 0x39 into
//   registers that read 0 and wraps at 0xFF.
// - A read from the data registers takes one sample: a FIFO entry when the FIFO holds any
//   (else the latest sample, which counts as no entry). The entry pops when the pointer passes
//   0x37 or at the stop, so FIFO_STATUS read in the same burst already excludes it.
// - Overrun in the FIFO modes is the level "FIFO holds 32".
// - Trigger mode fires on the first activation of the selected INT line; only DATA_READY,
//   watermark and overrun exist as sources. Sleep, self-test and the event detectors (tap,
//   activity, free fall) are not modelled: their registers only store what is written.
// - Measure 0 -> 1 keeps the FIFO, INT_SOURCE and the data registers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "board_host/board.h"
#include "sim/acceleration.h"

namespace sim {

namespace adxl345 {
constexpr uint8_t DEVID = 0x00;
constexpr uint8_t THRESH_TAP = 0x1D;
constexpr uint8_t OFSX = 0x1E;
constexpr uint8_t OFSY = 0x1F;
constexpr uint8_t OFSZ = 0x20;
constexpr uint8_t ACT_INACT_CTL = 0x27;
constexpr uint8_t TAP_AXES = 0x2A;
constexpr uint8_t ACT_TAP_STATUS = 0x2B;
constexpr uint8_t BW_RATE = 0x2C;
constexpr uint8_t POWER_CTL = 0x2D;
constexpr uint8_t INT_ENABLE = 0x2E;
constexpr uint8_t INT_MAP = 0x2F;
constexpr uint8_t INT_SOURCE = 0x30;
constexpr uint8_t DATA_FORMAT = 0x31;
constexpr uint8_t DATAX0 = 0x32;
constexpr uint8_t DATAZ1 = 0x37;
constexpr uint8_t FIFO_CTL = 0x38;
constexpr uint8_t FIFO_STATUS = 0x39;

// INT_ENABLE / INT_MAP / INT_SOURCE bits
constexpr uint8_t DATA_READY = 0x80;
constexpr uint8_t WATERMARK = 0x02;
constexpr uint8_t OVERRUN = 0x01;
}  // namespace adxl345

class Adxl345Model final : public board_host::I2cDevice {
 public:
  using Cycles = board_host::Cycles;
  static constexpr uint8_t kAddress = 0x53;
  static constexpr uint32_t kInt1Pin = 17;
  static constexpr size_t kFifoDepth = 32;
  static constexpr Cycles kTurnOn = board_host::us(1100);  // after one sample period

  // Powered, in standby, with reset register values; not yet on the bus.
  explicit Adxl345Model(board_host::Board& board);
  ~Adxl345Model();  // leaves the bus and releases pin 17
  Adxl345Model(const Adxl345Model&) = delete;
  Adxl345Model& operator=(const Adxl345Model&) = delete;

  // Joins the bus at 0x53 and starts driving INT1 on pin 17.
  void attach();
  void detach();

  // The source sees device time = board time - origin (origin defaults to 0).
  void set_acceleration(Acceleration accel);
  void set_time_origin(Cycles origin);
  // The real ODR is the nominal one times factor (parts run a few percent off).
  void set_odr_factor(double factor);

  // Power cycle of the chip: reset values, FIFO empty, standby. INT1 is released while off.
  void power_off();
  void power_on();
  // Follows the board's supply: off at a power cut, on at each power-on start (a watchdog
  // restart of the MCU leaves the chip as it is).
  void follow_board_power();

  // ---- faults
  // Absent: the address is not acknowledged, nothing is sampled, INT1 is released.
  void set_absent(bool absent);
  // The chip goes absent at board time t (from then on, also within a transaction).
  void set_absent_from(Cycles t);
  // Data bursts (read transactions starting at DATAX0..DATAZ1), counted from 0 since
  // construction: fault(index) gives the number of bytes after which the chip aborts that
  // burst (0..5), or a negative value for a full answer. Empty function: no fault.
  void set_burst_fault(std::function<int(uint64_t index)> fault);
  // The next `count` data bursts abort after `bytes` bytes.
  void abort_bursts(int bytes, uint64_t count = UINT64_MAX);

  // ---- observation, without side effects on the chip
  uint8_t peek(uint8_t reg) const;  // what a read of reg would return now
  size_t fifo_entries() const;
  int int1_level() const { return int1_level_; }
  bool measuring() const { return clock_running_; }
  double odr_hz() const;  // real rate, factor included
  struct Stats {
    uint64_t samples = 0;  // sample clock ticks since construction
    uint64_t stored = 0;   // entries pushed into the FIFO
    uint64_t dropped = 0;  // samples a full FIFO refused (FIFO mode) or overwrote (stream)
    uint64_t popped = 0;   // entries taken out by reads
    uint64_t bursts = 0;   // data bursts started
  };
  Stats stats() const;
  // Called at each pop with the time the popped sample was taken.
  void on_pop(std::function<void(Cycles sample_time)> fn) { on_pop_ = std::move(fn); }
  // Called when the level the chip puts on INT1 changes (-1: released), at that time; the
  // board logs edges of outputs only, so waveform traces of INT1 come from here.
  void on_int1(std::function<void(int level)> fn) { on_int1_ = std::move(fn); }

  // ---- I2cDevice
  bool i2c_start(bool read) override;
  bool i2c_write(uint8_t byte) override;
  int i2c_read() override;
  void i2c_stop() override;
  void i2c_ack(bool ack) override;
  bool i2c_holds_sda() const override { return holding_sda_; }

 private:
  struct Sample {
    int16_t v[3] = {0, 0, 0};  // as the data registers show them
    Cycles t = 0;
  };
  enum class Mode { Bypass, Fifo, Stream, Trigger };

  Mode mode() const { return static_cast<Mode>(regs_[adxl345::FIFO_CTL] >> 6); }
  bool stops_when_full() const;
  uint8_t int_source() const;
  // DATA_READY, watermark and overrun of a FIFO state: `count` samples held (bypass: whether
  // unread data and an overwritten sample are in the output registers).
  uint8_t fifo_levels(size_t count, bool data_ready, bool overrun) const;
  bool present() const;
  void reset_registers();
  void write_register(uint8_t reg, uint8_t value);
  uint8_t read_register(uint8_t reg);
  int16_t encode(double g, uint8_t ofs) const;
  Sample take(Cycles t) const;
  void push(const Sample& s);
  bool finish_data_read();  // true when a data read ended
  void start_clock();
  void stop_clock();
  void restart_grid();
  Cycles grid_time(uint64_t n) const;
  void update_period();
  // True when it took samples. Most calls find none due: that check stays inline.
  bool catch_up() {
    if (!clock_running_) {
      return false;
    }
    const Cycles now = board_.now();
    return next_at_ <= now && take_due(now);
  }
  bool take_due(Cycles now);
  uint64_t pending_samples(Cycles now) const;
  int int1_for(uint8_t source) const;
  uint8_t int1_sources_to_come() const;
  void plan_int1_event();
  void update_int();
  void drive(int level);
  void go_absent();

  board_host::Board& board_;
  Acceleration accel_;
  Cycles origin_ = 0;
  double odr_factor_ = 1.0;
  double period_ = 0;  // cycles between two samples, from BW_RATE and the factor

  uint8_t regs_[64] = {};
  // The counts of the last take(): at rest every sample has the same inputs, so the same
  // counts. Keyed on everything encode() reads, the acceleration by its bits.
  struct EncodeKey {
    uint64_t g[3] = {0, 0, 0};
    uint8_t ofs[3] = {0, 0, 0};
    uint8_t format = 0;
    uint8_t rate = 0;
    bool valid = false;
  };
  mutable EncodeKey encode_key_;
  mutable int16_t encoded_[3] = {0, 0, 0};
  Sample latest_;            // output registers
  bool data_ready_ = false;  // bypass: unread new data
  bool overrun_ = false;     // bypass: new data overwrote unread data
  bool triggered_ = false;
  Sample fifo_[kFifoDepth];
  size_t fifo_head_ = 0;  // oldest
  size_t fifo_count_ = 0;

  // Sample n comes at grid_base_ + n * period; next_n_ is the first one not taken yet. The
  // one event waits for the sample that changes INT1 (or ends trigger mode's wait).
  bool clock_running_ = false;
  Cycles grid_base_ = 0;
  uint64_t next_n_ = 0;
  Cycles next_at_ = 0;  // grid_time(next_n_)
  bool event_pending_ = false;
  Cycles event_at_ = 0;
  board_host::Board::EventId event_ = 0;

  // transaction
  bool attached_ = false;
  bool in_tx_ = false;
  bool in_read_ = false;
  bool expect_pointer_ = false;
  uint8_t pointer_ = 0;
  // After an acknowledged byte the model shifts out the next one: a 0 as its first bit holds
  // SDA low until the master clocks it.
  bool holding_sda_ = false;
  uint8_t next_byte() const;  // what the next read would return, without its side effects
  bool data_latched_ = false;
  bool pop_pending_ = false;
  Sample burst_;
  int burst_limit_ = -1;
  int burst_bytes_ = 0;

  // faults
  bool absent_ = false;
  bool absent_at_set_ = false;
  board_host::Board::EventId absent_event_ = 0;
  std::function<int(uint64_t)> burst_fault_;

  bool powered_ = true;
  int int1_level_ = 0;
  int driven_ = -2;  // last level put on the pin; -2 none yet
  Stats stats_;
  std::function<void(Cycles)> on_pop_;
  std::function<void(int)> on_int1_;
  // The board keeps its power callbacks for good; they reach the model only while it lives.
  std::shared_ptr<Adxl345Model*> self_;
};

}  // namespace sim
