/*
 * Writes a fixed banner to Serial1, framing the title and the version numbers between two rows of
 * 60 asterisks.
 */
#include "comunicaciones_pc.h"

#include "board/board.h"

static void linea_asteriscos() {
  for (int i = 0; i < 60; ++i) {
    Serial1.print('*');
  }
  Serial1.println();
}

void mensaje_de_bienvenida() {
  linea_asteriscos();
  Serial1.print("\t\t");
  Serial1.println("Sensor de impactos");
  Serial1.print('\t');
  Serial1.print("Hw ");
  // Cast to int so the uint8_t constant prints as digits, not as a character code.
  Serial1.print(static_cast<int>(VERSION_HW));
  Serial1.print('\t');
  Serial1.print("Fw ");
  Serial1.print(static_cast<int>(VERSION_FW_MAYOR));
  Serial1.print(".");
  Serial1.println(static_cast<int>(VERSION_FW_MENOR));
  linea_asteriscos();
}
