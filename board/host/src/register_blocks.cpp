// The register blocks on the PC: plain objects whose cells the Reg<T> hooks of a backend
// reach (the simulated board's units, or the bare board of the fuzz target).
#include "board/registers.h"

board::TcCount16 TC0;
board::Nvmctrl NVMCTRL;
board::Wdt WDT;
board::Mclk MCLK;
board::Gclk GCLK;
board::Nvic NVIC;
