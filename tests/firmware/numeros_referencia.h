// The floating-point side against which the integer values in g of firmware/numeros.cpp are
// checked: the board's own Serial1.print(double), captured, and the single-precision
// expression of a threshold's map byte. Linked without the simulated board.
#pragma once

#include <stdint.h>

#include <string>

// What Serial1.print(x) writes (each thread prints on its own port).
std::string impreso(double x);
// static_cast<int32_t>(fumbral * 10.0f) & 0xFF, 0 beyond the int32 range or for NaN.
uint8_t byte_referencia(float fumbral);
