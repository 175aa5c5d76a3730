// The chip accounts for nothing: the shared board code's calls cost what they execute.
#pragma once

#include "board_detail.h"

namespace board {
namespace detail {

inline void count_call(Call, int) {}

}  // namespace detail
}  // namespace board
