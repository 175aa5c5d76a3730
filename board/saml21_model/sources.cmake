# The SAML21 model library: the kernel, the table-driven units, the core's own blocks, the
# wires and Chip. Whatever runs a program on the chip (the PC board's firmware thread, the chip
# emulator's core) compiles SAML21_MODEL_SOURCES once into its executable, through board_host,
# with SAML21_MODEL_INCLUDE_DIR on its include path.
set(SAML21_MODEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/kernel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/table_unit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/chip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/tc0.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/wdt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/nvmctrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/gclk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/mclk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/oscillators.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/port.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/units/sercom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/nvic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/core/system_blocks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/pins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/i2c_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/uart_line.cpp
)
set(SAML21_MODEL_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include)
