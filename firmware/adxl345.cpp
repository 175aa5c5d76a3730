#include "adxl345.h"

#include "board/board.h"
#include "globals.h"

void escribir_registro(uint8_t cregistro, uint8_t cvalor) {
  Wire.beginTransmission(ADXL345_DIRECCION);
  Wire.write(cregistro);
  Wire.write(cvalor);
  Wire.endTransmission();
}

uint8_t leer_registro(uint8_t cregistro) {
  Wire.beginTransmission(ADXL345_DIRECCION);
  Wire.write(cregistro);
  Wire.endTransmission();
  Wire.requestFrom(ADXL345_DIRECCION, static_cast<uint8_t>(1));
  uint8_t cresultado = 255;
  if (Wire.available() > 0) {
    cresultado = static_cast<uint8_t>(Wire.read());
    while (Wire.available() > 0) {
      Wire.read();
    }
  }
  return cresultado;
}

namespace {

void secuencia_arranque() {
  leer_registro(ADXL345_INT_SOURCE);
  escribir_registro(ADXL345_DATA_FORMAT, 0x0A);
  escribir_registro(ADXL345_ACT_INACT_CTL, 0x00);
  escribir_registro(ADXL345_TAP_AXES, 0x00);
  escribir_registro(ADXL345_BW_RATE, 0x0E);
  escribir_registro(ADXL345_INT_ENABLE, 0x00);  // off while the FIFO is set up
  escribir_registro(ADXL345_FIFO_CTL, static_cast<uint8_t>(0x40 | cmuestras_filtro));
  escribir_registro(ADXL345_INT_MAP, 0x00);
  escribir_registro(ADXL345_INT_ENABLE, 0x02);  // watermark only
  escribir_registro(ADXL345_POWER_CTL, 0x08);
}

// What the sequence leaves in each register it writes, against what the chip holds. A chip that
// lost its power inside the sequence comes back with reset values and may well be measuring
// with them. 255 is what a silent bus gives (no register here holds it after a reset or after
// the sequence): a chip that stops answering is either in standby after a reset or never
// lost what it was given, and the main cycle's time-out deals with the first.
enum class Lectura : uint8_t { kCorrecta, kDistinta, kMuda };

Lectura comprobar_configuracion() {
  const struct {
    uint8_t registro;
    uint8_t valor;
  } esperados[] = {
      {ADXL345_DATA_FORMAT, 0x0A},
      {ADXL345_ACT_INACT_CTL, 0x00},
      {ADXL345_TAP_AXES, 0x00},
      {ADXL345_BW_RATE, 0x0E},
      {ADXL345_FIFO_CTL, static_cast<uint8_t>(0x40 | cmuestras_filtro)},
      {ADXL345_INT_MAP, 0x00},
      {ADXL345_INT_ENABLE, 0x02},
      {ADXL345_POWER_CTL, 0x08},
  };
  Lectura resultado = Lectura::kCorrecta;
  for (const auto& e : esperados) {
    const uint8_t cleido = leer_registro(e.registro);
    if (cleido == 255) {
      return Lectura::kMuda;
    }
    if (cleido != e.valor) {
      resultado = Lectura::kDistinta;
    }
  }
  return resultado;
}

}  // namespace

void configurar_acelerometro() {
  for (uint8_t cintento = 1;; ++cintento) {
    secuencia_arranque();
    if (comprobar_configuracion() != Lectura::kDistinta || cintento >= INTENTOS_CONFIGURACION) {
      return;
    }
    Serial1.println("Acelerometro no responde");
  }
}

void parar_acelerometro() {
  escribir_registro(ADXL345_FIFO_CTL, 0x01);
  escribir_registro(ADXL345_INT_ENABLE, 0x00);
  escribir_registro(ADXL345_POWER_CTL, 0x00);
}

uint8_t leer_aceleracion(int16_t* x, int16_t* y, int16_t* z) {
  uint8_t cbuffer[6] = {};
  Wire.beginTransmission(ADXL345_DIRECCION);
  Wire.write(ADXL345_DATAX0);
  Wire.endTransmission();
  Wire.requestFrom(ADXL345_DIRECCION, static_cast<uint8_t>(6));
  // The receive buffer holds at most 32 bytes, so the 8-bit count cannot wrap.
  uint8_t caux = 0;
  while (Wire.available() > 0) {
    const int byte = Wire.read();
    if (caux < 6) {
      cbuffer[caux] = static_cast<uint8_t>(byte);
    }
    caux = static_cast<uint8_t>(caux + 1);
  }
  if (caux != 6) {
    return 0;
  }
  *x = static_cast<int16_t>(static_cast<uint16_t>(cbuffer[1] << 8 | cbuffer[0]));
  *y = static_cast<int16_t>(static_cast<uint16_t>(cbuffer[3] << 8 | cbuffer[2]));
  *z = static_cast<int16_t>(static_cast<uint16_t>(cbuffer[5] << 8 | cbuffer[4]));
  return 1;
}

void media_aceleracion(int16_t* x, int16_t* y, int16_t* z) {
  aceleracion acMedida = {};
  aceleracion acPromedio[NUM_MUESTRAS_MAX] = {};
  uint8_t ccantidad_de_medidas = 0;
  // Never more attempts than acPromedio holds.
  const uint8_t cintentos =
      cmuestras_filtro < NUM_MUESTRAS_MAX ? cmuestras_filtro : NUM_MUESTRAS_MAX;
  for (uint8_t i = 0; i < cintentos; ++i) {
    if (leer_aceleracion(&acMedida.acc_x, &acMedida.acc_y, &acMedida.acc_z) == 1) {
      acPromedio[ccantidad_de_medidas] = acMedida;
      ++ccantidad_de_medidas;
    }
  }
  int32_t lmedia_x = 0;
  int32_t lmedia_y = 0;
  int32_t lmedia_z = 0;
  for (uint8_t i = 0; i < ccantidad_de_medidas; ++i) {
    lmedia_x += acPromedio[i].acc_x;
    lmedia_y += acPromedio[i].acc_y;
    lmedia_z += acPromedio[i].acc_z;
  }
  if (ccantidad_de_medidas > 0) {
    // C++ division truncates toward zero, as wanted.
    *x = static_cast<int16_t>(lmedia_x / ccantidad_de_medidas);
    *y = static_cast<int16_t>(lmedia_y / ccantidad_de_medidas);
    *z = static_cast<int16_t>(lmedia_z / ccantidad_de_medidas);
  } else {
    *x = 0;
    *y = 0;
    *z = 0;
  }
  if (test.test_rapido != 1 && test.test_acelerometro != 1) {
    return;
  }
  Serial1.print(static_cast<unsigned long>(millis()));
  Serial1.print("(");
  Serial1.print(static_cast<int>(ccantidad_de_medidas));
  Serial1.print(")->");
  Serial1.print("X: ");
  Serial1.print(static_cast<int>(*x));
  Serial1.print('\t');
  Serial1.print("Y: ");
  Serial1.print(static_cast<int>(*y));
  Serial1.print('\t');
  Serial1.print("Z: ");
  Serial1.print(static_cast<int>(*z));
  Serial1.println();
}
