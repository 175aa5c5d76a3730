#include "numeros_referencia.h"

#include "board/board.h"
#include "board/calls.h"

namespace {

thread_local std::string capturado;

}  // namespace

// The one backend call of the shared print code: collect the bytes.
size_t Uart::write(uint8_t byte) {
  capturado += static_cast<char>(byte);
  return 1;
}

// The receive side of the shared code accounts its calls; nothing here calls it.
namespace board {
namespace detail {
const CallClock* call_clock = nullptr;
void note_call(Call, int) {}
}  // namespace detail
}  // namespace board

std::string impreso(double x) {
  static thread_local Uart uart;
  capturado.clear();
  uart.print(x);
  return capturado;
}

uint8_t byte_referencia(float fumbral) {
  const float f = fumbral * 10.0f;
  if (!(f > -2147483648.0f && f < 2147483648.0f)) {
    return 0;
  }
  return static_cast<uint8_t>(static_cast<int32_t>(f) & 0xFF);
}
