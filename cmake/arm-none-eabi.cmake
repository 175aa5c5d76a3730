# Cross build for the SAML21E17B (Cortex-M0+) with Debian's gcc-arm-none-eabi.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "objcopy for the target")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "size for the target")

# No host-style executable can be linked before the linker script is known.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(IMPACT_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb")
# Link-time optimisation: the whole image is optimised as one unit (1.3 KB smaller than -Os
# alone), and the tick handler takes in the routine it calls.
set(CMAKE_C_FLAGS_INIT "${IMPACT_CPU_FLAGS} -Os -g -ffunction-sections -fdata-sections -flto")
# No exceptions, RTTI, guarded statics or destructor registration: none of them may pull the
# heap or the unwinder into the image.
set(CMAKE_CXX_FLAGS_INIT
  "${CMAKE_C_FLAGS_INIT} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${IMPACT_CPU_FLAGS}")
# Our own start-up code; newlib-nano only for the string and math routines.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "${IMPACT_CPU_FLAGS} --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
