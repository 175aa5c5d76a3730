// The bare board's accounting of the shared board code's calls: there is no CPU time to charge
// and no interrupt to run, so a call counts nothing (the simulated board's version, in
// board/host, follows a clock through pointers at every byte read).
#pragma once

#include "board_detail.h"

namespace board {
namespace detail {

inline void count_call(Call, int) {}

}  // namespace detail
}  // namespace board
