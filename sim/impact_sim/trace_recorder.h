// Records a run for its report while the device runs: it sits on the I2C bus in front of the
// ADXL345 model to see each average being stored, reads the firmware's own variables (the
// magnitude and the two delay counts) and follows the output lines and the console text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "board_host/board.h"
#include "run_trace.h"
#include "sim/adxl345_model.h"

namespace impact_sim {

// Reads a global of the running firmware by its name into out (size bytes); false when the
// firmware has no such variable. The PC build looks it up in the loaded shared object, a run
// of the chip image in the image's symbol table (ImageCpu::read_variable).
using VariableReader = std::function<bool(const char* name, void* out, size_t size)>;

VariableReader shared_object_variables(const board_host::Board& board);

// Why the device started again: "watchdog time-out", "system reset request", "power back
// after a power cut"; and the event log's line for a start ("power-on", "restart: ...").
std::string restart_cause(board_host::ResetCause cause);
std::string start_text(board_host::ResetCause cause, bool restart);

class TraceRecorder final : public board_host::I2cDevice {
 public:
  // Fills *trace; trace->accel and trace->accel_origin_s must be set by the caller.
  TraceRecorder(board_host::Board& board, sim::Adxl345Model& adxl, VariableReader variables,
                RunTrace* trace);
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Before the power-on, after the model has joined the bus: takes its place there and
  // forwards every bus phase to it.
  void attach();
  // At the end of the run; nothing is recorded afterwards.
  void finish();

  bool i2c_start(bool read) override;
  bool i2c_write(uint8_t byte) override;
  int i2c_read() override;
  void i2c_stop() override;

 private:
  double now_s() const;
  void on_start();
  void on_edge(const board_host::PinEdge& e);
  void on_text_byte(uint8_t b);
  void read_config();
  void average_stored();
  void sample_magnitude(double stored_at);
  void start_polling(float magnitude);
  void poll();
  bool worth_polling(float magnitude) const;

  board_host::Board& board_;
  sim::Adxl345Model& adxl_;
  VariableReader read_;
  RunTrace& trace_;
  bool done_ = false;

  // bus
  bool in_read_ = false;
  bool expect_pointer_ = false;
  uint8_t pointer_ = 0;
  std::vector<board_host::Cycles> popped_;  // sample times since the last stored average
  bool pending_ = false;                    // an average stored, its magnitude not read yet
  double pending_at_ = 0;

  bool polling_ = false;
  uint16_t counts_[kDetectors] = {0, 0};
  std::string line_;
  int message_for_ = -1;  // detector whose values line comes next
};

}  // namespace impact_sim
