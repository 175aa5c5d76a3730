// The device's values in g, computed and printed without floating-point library code: each
// function gives, bit for bit or character for character, what the double- or single-precision
// expression beside it gives, for every input the device can meet (checked exhaustively on the
// PC).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// A float's bits. Magnitudes, thresholds and episode values are never negative, -0 or NaN; for
// such floats the bit patterns order as unsigned integers, so that a compare is one integer
// compare.
inline uint32_t orden(float f) {
  uint32_t u = 0;
  memcpy(&u, &f, sizeof u);
  return u;
}

// static_cast<float>(n * 0.0039): n counts in g, the double product rounded to single.
float g_de_cuentas(uint16_t n);
// static_cast<float>(cuentas * 0.0039), signed.
float g_con_signo(int16_t cuentas);
// b / 10.0f
float umbral_de_byte(uint8_t b);
// static_cast<int32_t>(f * 10.0f) & 0xFF, and 0 where f * 10.0f is not below 2^31 in magnitude
// or is not a number.
uint8_t byte_de_umbral(float f);

// Room for the longest text below with its terminating 0 ("-4294967040.00").
constexpr size_t TAM_TEXTO_G = 16;
// What Serial1.print(static_cast<double>(f)) prints: 2 decimals, 0.005 added to the magnitude
// and then cut; "nan", "inf", "ovf" beyond 4294967040. Returns the length.
size_t texto_g(float f, char* texto);
// What Serial1.print(cuentas * 0.0039) prints, the product taken in double.
size_t texto_g_cuentas(int16_t cuentas, char* texto);
