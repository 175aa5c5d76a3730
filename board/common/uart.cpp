// Serial1 operations that do not depend on the backend: the receive side, block writes and the
// number formatting of print/println.
#include <math.h>

#include "board/board.h"
#include "board/calls.h"

using board::detail::Call;
using board::detail::count_call;

// The size is taken before count_call, where the simulated board may run interrupts, so a byte
// that arrives there shows only at the next call.
int Uart::available() {
  const int n = static_cast<int>(rx.size());
  count_call(Call::kUartAvailable, n);
  return n;
}

int Uart::read() {
  const int b = rx.pop();
  count_call(Call::kUartRead, b);
  return b;
}

// Returns the sum of what the single-byte writes report; a length of 0 sends nothing and gives 0.
size_t Uart::write(const uint8_t* data, size_t length) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    n += write(data[i]);
  }
  return n;
}

// text must not be null and must end with a zero byte, which is not sent.
size_t Uart::print(const char* text) {
  size_t n = 0;
  while (*text != '\0') {
    n += write(static_cast<uint8_t>(*text++));
  }
  return n;
}

size_t Uart::print(char c) {
  return write(static_cast<uint8_t>(c));
}

size_t Uart::print(unsigned char n, int base) {
  return print_unsigned(n, base);
}

size_t Uart::print(int n, int base) {
  return print(static_cast<long>(n), base);
}

size_t Uart::print(unsigned int n, int base) {
  return print_unsigned(n, base);
}

size_t Uart::print(long n, int base) {
  if (base == 10 && n < 0) {
    const size_t sign = write('-');
    // Negate in unsigned arithmetic so that the most negative value survives.
    return sign + print_unsigned(0ul - static_cast<unsigned long>(n), 10);
  }
  if (base != 10 && n < 0) {
    // Other bases show the 32-bit two's complement, as on the chip where long is 32 bits.
    return print_unsigned(static_cast<uint32_t>(n), base);
  }
  return print_unsigned(static_cast<unsigned long>(n), base);
}

size_t Uart::print(unsigned long n, int base) {
  return print_unsigned(n, base);
}

// A base outside 2 to 36 falls back to 10. Digits come out lowest first and are sent in reverse:
// 254 in base 16 stores E, then F, and sends FE. The loop runs at least once, so 0 prints as one
// digit.
size_t Uart::print_unsigned(unsigned long n, int base) {
  if (base < 2 || base > 36) {
    base = 10;
  }
  char digits[8 * sizeof(unsigned long)];  // enough for base 2
  size_t count = 0;
  do {
    const unsigned d = static_cast<unsigned>(n % static_cast<unsigned long>(base));
    n /= static_cast<unsigned long>(base);
    digits[count++] = static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10));
  } while (n != 0 && count < sizeof(digits));
  size_t written = 0;
  while (count > 0) {
    written += write(static_cast<uint8_t>(digits[--count]));
  }
  return written;
}

size_t Uart::print(double x, int digits) {
  // NaN has to be caught first, since every comparison below is false for it and it would reach
  // the integer conversion.
  if (isnan(x)) {
    return print("nan");
  }
  if (isinf(x)) {
    return print("inf");
  }
  // Beyond what the integer part can hold.
  if (x > 4294967040.0 || x < -4294967040.0) {
    return print("ovf");
  }
  size_t n = 0;
  if (x < 0.0) {
    n += write('-');
    x = -x;
  }
  // Half a unit of the last digit is added before the number is split, so that a carry reaches the
  // integer part: 1.999 with 2 digits becomes 2.004 and prints 2.00. With digits at 0 or less, 2.5
  // prints as 3.
  double rounding = 0.5;
  for (int i = 0; i < digits; ++i) {
    rounding /= 10.0;
  }
  x += rounding;
  const unsigned long int_part = static_cast<unsigned long>(x);
  double remainder = x - static_cast<double>(int_part);
  n += print_unsigned(int_part, 10);
  if (digits > 0) {
    n += write('.');
  }
  while (digits-- > 0) {
    remainder *= 10.0;
    // The conversion cuts off the fraction, leaving the next digit; taking it away keeps the
    // remainder below 1 for the next round.
    const unsigned d = static_cast<unsigned>(remainder);
    n += write(static_cast<uint8_t>('0' + d));
    remainder -= d;
  }
  return n;
}

size_t Uart::println() {
  const size_t n = write('\r');
  return n + write('\n');
}
