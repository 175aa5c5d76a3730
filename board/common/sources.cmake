# Board code shared by the chip and the PC backends. Both include this file and compile
# BOARD_COMMON_SOURCES with BOARD_COMMON_INCLUDE_DIR on their include path.
set(BOARD_COMMON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/uart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
)
set(BOARD_COMMON_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR})
