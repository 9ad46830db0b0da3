# Toolchain for 32-bit x86 Linux, the program's target, built on an x86-64
# Debian machine: the host's compiler with -m32 (g++-multilib) and the i386
# packages of the multiarch tree (scripts/install-deps.sh lists them). Qt's
# i386 CMake files take the host's moc, uic and rcc, which is right: they
# write sources, not code. See scripts/test-i386.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config must describe the i386 libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
