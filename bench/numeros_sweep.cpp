// Every one of the 2^32 float bit patterns through the integer print and threshold-byte code of
// firmware/numeros.cpp, against the board's own Serial1.print(double) and the single-precision
// expression (CI runs a fixed sample of them, tests/firmware/numeros_test.cpp). Prints the
// mismatches (at most a few) and the time taken; exits 1 on any mismatch.
// Usage: numeros_sweep [THREADS]   (default 8)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "numeros.h"
#include "numeros_referencia.h"

namespace {

std::atomic<uint64_t> fallos{0};

void barrer(uint64_t desde, uint64_t hasta) {
  char texto[TAM_TEXTO_G];
  for (uint64_t u = desde; u < hasta; ++u) {
    const uint32_t bits = static_cast<uint32_t>(u);
    float f = 0.0f;
    memcpy(&f, &bits, sizeof f);
    const std::string esperado = impreso(static_cast<double>(f));
    texto_g(f, texto);
    const bool mal_texto = esperado != texto;
    const bool mal_byte = byte_de_umbral(f) != byte_referencia(f);
    if ((mal_texto || mal_byte) && fallos.fetch_add(1) < 10) {
      printf("0x%08x: printed \"%s\" for \"%s\", byte %u for %u\n", bits, texto, esperado.c_str(),
             byte_de_umbral(f), byte_referencia(f));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned hilos = argc > 1 ? static_cast<unsigned>(atoi(argv[1])) : 8;
  const auto inicio = std::chrono::steady_clock::now();
  std::vector<std::thread> t;
  constexpr uint64_t total = 1ull << 32;
  for (unsigned i = 0; i < hilos; ++i) {
    t.emplace_back(barrer, total * i / hilos, total * (i + 1) / hilos);
  }
  for (auto& h : t) {
    h.join();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  printf("%llu mismatches in 2^32 floats, %.0f s with %u threads\n",
         static_cast<unsigned long long>(fallos.load()), s, hilos);
  return fallos.load() == 0 ? 0 : 1;
}
