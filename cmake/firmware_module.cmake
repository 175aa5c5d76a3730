# A firmware as the simulated board loads it: a module loaded afresh at every power-on, so that
# a restart starts from the reset values of every variable. Board symbols resolve against the
# executable that loads it (impact_device_executable).
function(impact_firmware_module target)
  add_library(${target} MODULE ${ARGN})
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/board/include ${PROJECT_SOURCE_DIR}/board/host/include
    ${PROJECT_SOURCE_DIR}/board/saml21_model/include)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  # Its own globals always bind to its own definitions, never to same-named ones elsewhere.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Unique symbols would pin the object in memory and keep its state across a restart.
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
endfunction()
