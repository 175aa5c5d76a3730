// Console text of the PC link.
#pragma once

#include <stdint.h>

constexpr uint8_t VERSION_HW = 1;
constexpr uint8_t VERSION_FW_MAYOR = 1;
constexpr uint8_t VERSION_FW_MENOR = 0;

// The welcome banner: four lines, 160 bytes, the first text after every start.
void mensaje_de_bienvenida();
