// Power and resets of the PC board, for whichever CPU runs the program: whether the board is
// powered, the program's starts with their causes, and who hears of starts and power cuts.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "board_host/board.h"
#include "saml21_model/chip.h"

namespace board_host {
namespace detail {

class PowerSequencer {
 public:
  explicit PowerSequencer(Chip& chip) : chip_(chip) {}

  bool powered = false;
  uint32_t restarts = 0;
  ResetCause last_cause = ResetCause::PowerOn;
  Cycles boot_time = 0;  // of the program's last start
  std::vector<std::function<void(ResetCause)>> reset_fns;
  std::vector<std::function<void()>> power_cut_fns;

  // The CPU has started the program after a reset of this cause.
  void started(ResetCause cause);
  // The power goes, from either thread; the caller makes the CPU unwind. A flash operation in
  // progress is torn unless `flash_op_complete`.
  void cut(bool flash_op_complete = false);

 private:
  Chip& chip_;
};

}  // namespace detail
}  // namespace board_host
