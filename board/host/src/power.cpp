#include "power.h"

namespace board_host {
namespace detail {

void PowerSequencer::started(ResetCause cause) {
  ++restarts;
  last_cause = cause;
  chip_.kernel.forget_pass();
  for (auto& fn : reset_fns) {
    fn(cause);
  }
}

void PowerSequencer::cut(bool flash_op_complete) {
  if (!powered) {
    return;
  }
  powered = false;
  chip_.nvmctrl.power_cut(flash_op_complete);  // before the reset forgets the operation
  chip_.kernel.reset_units();
  // On the CPU thread, the next boundary unwinds.
  chip_.kernel.request_reset(ResetRequest::kPowerOff);
  for (auto& fn : power_cut_fns) {
    fn();
  }
}

}  // namespace detail
}  // namespace board_host
