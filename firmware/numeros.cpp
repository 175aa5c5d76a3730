#include "numeros.h"

namespace {

// 0.0039 = MANTISA_G x 2^-61, the double nearest it.
constexpr uint64_t MANTISA_G = 0x1FF2E48E8A71DEull;
constexpr unsigned EXPONENTE_G = 61;
// The rounding added before printing, 0.5 / 10 / 10 in double = MANTISA_MEDIO x 2^-60.
constexpr uint64_t MANTISA_MEDIO = 0x147AE147AE147Bull;
constexpr unsigned EXPONENTE_MEDIO = 60;
// Values in g are held as whole multiples of 2^-UNIDAD. Every double the printing meets at or
// above 2^-4 is such a multiple (its last bit weighs at least 2^-56); below that the cut bits
// are far too small to move a printed digit.
constexpr unsigned UNIDAD = 56;

unsigned bits_de(uint64_t v) {
  unsigned n = 0;
  while (v != 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// v rounded to `bits` significant bits, to nearest with ties to even. cortado: nonzero bits
// below v were dropped, so that a tie is in fact above half.
uint64_t redondear(uint64_t v, unsigned bits, bool cortado) {
  const unsigned n = bits_de(v);
  if (n <= bits) {
    return v;
  }
  const unsigned k = n - bits;
  const uint64_t resto = v & ((1ull << k) - 1);
  const uint64_t medio = 1ull << (k - 1);
  uint64_t q = v >> k;
  if (resto > medio || (resto == medio && (cortado || (q & 1u) != 0))) {
    ++q;
  }
  return q << k;
}

// The double n x 0.0039 in multiples of 2^-UNIDAD; n < 2^16 keeps it below 2^64.
uint64_t doble_de_cuentas(uint16_t n) {
  constexpr unsigned corte = EXPONENTE_G - UNIDAD;
  const uint64_t alto = n * (MANTISA_G >> corte);
  const uint64_t bajo = n * (MANTISA_G & ((1u << corte) - 1));
  return redondear(alto + (bajo >> corte), 53, (bajo & ((1u << corte) - 1)) != 0);
}

float float_de_bits(uint32_t u) {
  float f = 0.0f;
  memcpy(&f, &u, sizeof f);
  return f;
}

size_t copiar(char* texto, const char* s) {
  size_t n = 0;
  while (s[n] != '\0') {
    texto[n] = s[n];
    ++n;
  }
  texto[n] = '\0';
  return n;
}

// The digits of a value held as a multiple of 2^-unidad, below 2^62, printed as the double
// routine does: y = x + 0.005 rounded to double, the integer part, then twice: the remainder
// times 10 rounded to double, its integer part as the digit, the digit taken off.
size_t texto_de_unidades(uint64_t x, unsigned unidad, bool negativo, char* texto) {
  const unsigned corte = EXPONENTE_MEDIO - unidad;
  const uint64_t medio = MANTISA_MEDIO >> corte;
  const bool medio_cortado = (MANTISA_MEDIO & ((1ull << corte) - 1)) != 0;
  const uint64_t y = redondear(x + medio, 53, medio_cortado);
  const uint64_t mascara = (1ull << unidad) - 1;

  char* p = texto;
  if (negativo) {
    *p++ = '-';
  }
  // Integer part, at most 10 digits.
  char cifras[10];
  unsigned n = 0;
  uint32_t entero = static_cast<uint32_t>(y >> unidad);
  do {
    cifras[n++] = static_cast<char>('0' + entero % 10);
    entero /= 10;
  } while (entero != 0 && n < sizeof cifras);
  while (n > 0) {
    *p++ = cifras[--n];
  }
  *p++ = '.';
  uint64_t resto = y & mascara;
  for (int i = 0; i < 2; ++i) {
    resto = redondear(resto * 10, 53, false);
    const uint64_t cifra = resto >> unidad;
    *p++ = static_cast<char>('0' + cifra);
    resto -= cifra << unidad;
  }
  *p = '\0';
  return static_cast<size_t>(p - texto);
}

}  // namespace

float g_de_cuentas(uint16_t n) {
  const uint64_t x = doble_de_cuentas(n);
  if (x == 0) {
    return 0.0f;
  }
  // Rounded again, to the 24 bits of a float (n >= 1 is well inside the normal range).
  const uint64_t r = redondear(x, 24, false);
  const unsigned bits = bits_de(r);
  const uint32_t mantisa = static_cast<uint32_t>(r >> (bits - 24));
  const uint32_t exponente = 127 + bits - 1 - UNIDAD;
  return float_de_bits((exponente << 23) | (mantisa & 0x7FFFFFu));
}

float g_con_signo(int16_t cuentas) {
  // Rounding to nearest is the same on both signs.
  const float g = g_de_cuentas(static_cast<uint16_t>(cuentas < 0 ? -cuentas : cuentas));
  return cuentas < 0 ? -g : g;
}

float umbral_de_byte(uint8_t b) {
  if (b == 0) {
    return 0.0f;
  }
  // q = b x 2^s / 10 with 24 significant bits, rounded to nearest, ties to even.
  unsigned s = 0;
  while ((static_cast<uint32_t>(b) << s) < (10u << 23)) {
    ++s;
  }
  const uint32_t v = static_cast<uint32_t>(b) << s;
  uint32_t q = v / 10;
  const uint32_t resto = v % 10;
  if (resto > 5 || (resto == 5 && (q & 1u) != 0)) {
    ++q;
  }
  if (q == 1u << 24) {
    q >>= 1;
    --s;
  }
  return float_de_bits(((127 + 23 - s) << 23) | (q & 0x7FFFFFu));
}

uint8_t byte_de_umbral(float f) {
  const uint32_t u = orden(f);
  const uint32_t campo = (u >> 23) & 0xFF;
  if (campo == 0xFF || campo == 0) {
    return 0;  // not a number, infinite (refused), or below the normal range (times 10 < 1)
  }
  // f x 10 = (mantisa x 10, rounded to 24 bits) x 2^(campo - 150).
  const uint64_t p = redondear(((u & 0x7FFFFFu) | 0x800000u) * 10ull, 24, false);
  const int e = static_cast<int>(campo) - 150;
  uint64_t entero = 0;
  if (e >= 0) {
    if (e > 8) {
      return 0;  // at or beyond 2^31
    }
    entero = p << e;
  } else if (e > -64) {
    entero = p >> -e;
  }
  if (entero >= 1ull << 31) {
    return 0;
  }
  const uint32_t v = static_cast<uint32_t>(entero);
  return static_cast<uint8_t>((u >> 31) != 0 ? 0u - v : v);
}

size_t texto_g(float f, char* texto) {
  const uint32_t u = orden(f);
  const uint32_t campo = (u >> 23) & 0xFF;
  const uint32_t magnitud = u & 0x7FFFFFFFu;
  if (campo == 0xFF) {
    return copiar(texto, (u & 0x7FFFFFu) != 0 ? "nan" : "inf");
  }
  if (magnitud > 0x4F7FFFFFu) {
    return copiar(texto, "ovf");  // the largest float not beyond 4294967040 is 0x4F7FFFFF
  }
  uint64_t mantisa = u & 0x7FFFFFu;
  int e = -149;  // below the normal range
  if (campo != 0) {
    mantisa |= 0x800000u;
    e = static_cast<int>(campo) - 150;
  }
  // f = mantisa x 2^e, held in multiples of 2^-unidad with room below 2^62.
  const int unidad = e > 38 - static_cast<int>(UNIDAD) ? 38 - e : static_cast<int>(UNIDAD);
  const int desplazamiento = e + unidad;
  uint64_t x = 0;
  if (desplazamiento >= 0) {
    x = mantisa << desplazamiento;
  } else if (desplazamiento > -64) {
    x = mantisa >> -desplazamiento;
  }
  return texto_de_unidades(x, static_cast<unsigned>(unidad), (u >> 31) != 0 && magnitud != 0,
                           texto);
}

size_t texto_g_cuentas(int16_t cuentas, char* texto) {
  const uint16_t n = static_cast<uint16_t>(cuentas < 0 ? -cuentas : cuentas);
  return texto_de_unidades(doble_de_cuentas(n), UNIDAD, cuentas < 0, texto);
}
