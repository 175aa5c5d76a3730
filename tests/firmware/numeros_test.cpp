// The integer arithmetic of the values in g against the floating-point expressions it stands
// for, over every input the device can meet: every count a magnitude or an axis can give, every
// threshold byte, every value the firmware prints. The reference text is the board's own
// Serial1.print(double), captured (numeros_referencia).
#include "numeros.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "numeros_referencia.h"

namespace {

std::string texto(float f) {
  char t[TAM_TEXTO_G];
  const size_t n = texto_g(f, t);
  EXPECT_EQ(n, strlen(t));
  return t;
}

std::string texto_cuentas(int16_t cuentas) {
  char t[TAM_TEXTO_G];
  const size_t n = texto_g_cuentas(cuentas, t);
  EXPECT_EQ(n, strlen(t));
  return t;
}

float de_bits(uint32_t u) {
  float f = 0.0f;
  memcpy(&f, &u, sizeof f);
  return f;
}

// Every count: the root of a signed 32-bit sum stays below 46341, one axis at most 32768.
TEST(Numeros, MagnitudeIsTheDoubleProductRoundedToSingle) {
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    const float esperado = static_cast<float>(static_cast<double>(n) * 0.0039);
    ASSERT_EQ(orden(g_de_cuentas(static_cast<uint16_t>(n))), orden(esperado)) << n;
  }
  for (int32_t a = INT16_MIN; a <= INT16_MAX; ++a) {
    const float esperado = static_cast<float>(a * 0.0039);
    ASSERT_EQ(orden(g_con_signo(static_cast<int16_t>(a))), orden(esperado)) << a;
  }
}

TEST(Numeros, ThresholdBytesAndBack) {
  for (unsigned b = 0; b <= 255; ++b) {
    const float esperado = static_cast<float>(b) / 10.0f;
    const float f = umbral_de_byte(static_cast<uint8_t>(b));
    ASSERT_EQ(orden(f), orden(esperado)) << b;
    ASSERT_EQ(byte_de_umbral(f), byte_referencia(f)) << b;
  }
  // The start-up and factory thresholds, and floats of every kind: negative, huge, tiny,
  // infinite, not a number (a fixed sample of all 2^32 patterns plus their neighbours).
  for (float f : {2.0f, 3.0f, 4.0f, 5.0f, -0.0f, 214748364.0f, 214748368.0f, -214748368.0f,
                  INFINITY, -INFINITY, NAN, 1e-45f, 0.09999999f, 25.5f, 0.1f}) {
    EXPECT_EQ(byte_de_umbral(f), byte_referencia(f)) << f;
  }
  for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 65521) {
    for (uint32_t d = 0; d < 3; ++d) {
      const float f = de_bits(static_cast<uint32_t>(u) + d);
      ASSERT_EQ(byte_de_umbral(f), byte_referencia(f)) << std::hex << u + d;
    }
  }
}

// The validation and the detectors compare these floats as bit patterns.
TEST(Numeros, CompareAsBitsWhereTheFirmwareDoes) {
  for (unsigned b = 0; b <= 255; ++b) {
    const float f = umbral_de_byte(static_cast<uint8_t>(b));
    ASSERT_EQ(orden(f) > orden(15.9f), static_cast<double>(f) > 15.9) << b;
    ASSERT_EQ(orden(f) == 0, f <= 0.0f) << b;
    ASSERT_EQ(orden(f) <= orden(2.0f), f <= 2.0f) << b;
  }
  // Every magnitude against every threshold, and against the episode values it can meet.
  for (uint32_t n = 0; n <= 46341; ++n) {
    const float g = g_de_cuentas(static_cast<uint16_t>(n));
    for (unsigned b = 0; b <= 255; ++b) {
      const float t = umbral_de_byte(static_cast<uint8_t>(b));
      ASSERT_EQ(orden(g) > orden(t), g > t) << n << " " << b;
    }
    const float anterior = g_de_cuentas(static_cast<uint16_t>(n == 0 ? 0 : n - 1));
    ASSERT_EQ(orden(anterior) < orden(g), anterior < g) << n;
    ASSERT_EQ(orden(g) == 0, g == 0.0f) << n;
  }
}

struct Caso {
  double valor;
  const char* texto;
};

TEST(Numeros, PrintsWhatThePrintOfTheDoublePrints) {
  // Cut after half a cent is added, where the double sits just below or above the tie.
  const Caso casos[] = {
      {4.875, "4.87"},    {0.0, "0.00"},   {1.005, "1.00"},
      {2.675, "2.67"},    {-1.5, "-1.50"}, {NAN, "nan"},
      {-INFINITY, "inf"}, {5e9, "ovf"},    {4294967040.0, "4294967040.00"},
      {-0.0, "0.00"},
  };
  for (const Caso& c : casos) {
    EXPECT_EQ(texto(static_cast<float>(c.valor)), c.texto) << c.valor;
    EXPECT_EQ(impreso(static_cast<float>(c.valor)), c.texto) << c.valor;
  }
  EXPECT_EQ(texto_cuentas(-150), "-0.58");  // -0.585 lies a little above its double
  EXPECT_EQ(impreso(-150 * 0.0039), "-0.58");
}

TEST(Numeros, PrintsEveryValueTheDeviceCanPrint) {
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    const float g = g_de_cuentas(static_cast<uint16_t>(n));
    ASSERT_EQ(texto(g), impreso(static_cast<double>(g))) << n;
  }
  for (int32_t a = INT16_MIN; a <= INT16_MAX; ++a) {
    const float g = g_con_signo(static_cast<int16_t>(a));
    ASSERT_EQ(texto(g), impreso(static_cast<double>(g))) << a;
    ASSERT_EQ(texto_cuentas(static_cast<int16_t>(a)), impreso(a * 0.0039)) << a;
  }
  for (unsigned b = 0; b <= 255; ++b) {
    const float f = umbral_de_byte(static_cast<uint8_t>(b));
    ASSERT_EQ(texto(f), impreso(static_cast<double>(f))) << b;
  }
}

// Beyond what the device meets: a fixed sample of every float pattern.
TEST(Numeros, PrintsASampleOfAllFloats) {
  for (uint64_t u = 0; u <= 0xFFFFFFFFu; u += 4099) {
    const float f = de_bits(static_cast<uint32_t>(u));
    ASSERT_EQ(texto(f), impreso(static_cast<double>(f))) << std::hex << u;
  }
}

}  // namespace
