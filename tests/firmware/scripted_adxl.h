// A stand-in for the ADXL345 that answers data bursts with scripted samples, for values the
// real chip cannot give at 1600 Hz (odd counts) and for exact failure patterns. Register
// writes are stored and read back as they were written (0 before); nothing else comes of them.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "board_host/board.h"

namespace impact_test {

struct ScriptedSample {
  int16_t x = 0;
  int16_t y = 0;
  int16_t z = 0;
  int bytes = 6;  // bytes answered before the burst is cut short (6 = a full answer)
};

class ScriptedAdxl final : public board_host::I2cDevice {
 public:
  explicit ScriptedAdxl(board_host::Board& board) : board_(board) { board_.attach_i2c(0x53, this); }
  ~ScriptedAdxl() { board_.detach_i2c(0x53); }
  ScriptedAdxl(const ScriptedAdxl&) = delete;
  ScriptedAdxl& operator=(const ScriptedAdxl&) = delete;

  // Queued bursts; when empty, every burst answers `repeat`.
  void queue(const std::vector<ScriptedSample>& samples) {
    script_.insert(script_.end(), samples.begin(), samples.end());
  }
  void repeat(ScriptedSample s) { repeat_ = s; }
  // From now on reads of `reg` answer `value`, whatever was written.
  void stick(uint8_t reg, uint8_t value) {
    stuck_[reg] = true;
    registers_[reg] = value;
  }
  // Raw bytes for the next burst (for byte-order checks).
  void queue_raw(const std::vector<uint8_t>& raw) { raw_ = raw; }

  bool i2c_start(bool read) override {
    expect_pointer_ = !read;
    pos_ = 0;
    if (read && pointer_ == 0x32) {
      if (!raw_.empty()) {
        burst_ = raw_;
        limit_ = static_cast<int>(raw_.size());
        raw_.clear();
      } else {
        ScriptedSample s = repeat_;
        if (!script_.empty()) {
          s = script_.front();
          script_.pop_front();
        }
        burst_ = {lo(s.x), hi(s.x), lo(s.y), hi(s.y), lo(s.z), hi(s.z)};
        limit_ = s.bytes;
      }
    } else {
      burst_ = {registers_[pointer_]};
      limit_ = 1 << 20;
    }
    return true;
  }
  bool i2c_write(uint8_t byte) override {
    if (expect_pointer_) {
      pointer_ = byte;
      expect_pointer_ = false;
    } else if (!stuck_[pointer_]) {
      registers_[pointer_] = byte;
    }
    return true;
  }
  int i2c_read() override {
    if (pos_ >= limit_) {
      return -1;
    }
    const int b = pos_ < static_cast<int>(burst_.size()) ? burst_[pos_] : 0;
    ++pos_;
    return b;
  }
  void i2c_stop() override {}

 private:
  static uint8_t lo(int16_t v) { return static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF); }
  static uint8_t hi(int16_t v) { return static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8); }

  board_host::Board& board_;
  std::deque<ScriptedSample> script_;
  ScriptedSample repeat_;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> burst_;
  uint8_t registers_[256] = {};
  bool stuck_[256] = {};
  bool expect_pointer_ = false;
  uint8_t pointer_ = 0;
  int pos_ = 0;
  int limit_ = 0;
};

}  // namespace impact_test
