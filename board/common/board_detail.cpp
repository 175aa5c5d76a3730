#include "board_detail.h"

namespace board {
namespace detail {

__attribute__((weak)) void note_call(Call, int) {}

const CallClock* call_clock = nullptr;

}  // namespace detail
}  // namespace board
