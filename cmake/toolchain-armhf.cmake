# 32-bit ARM (hard float) with Debian's cross compiler and the :armhf
# libraries of the multiarch tree; tests run under the user-mode emulator.
# The emulator is given no -L: the binaries' loader path names the armhf
# loader that the multiarch libc installs, and the emulator finds it there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Everything is built by this one compiler: its notes on the GCC 7.1 ABI change
# of parameter passing do not apply.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
find_program(KEL_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KEL_QEMU_ARM})
