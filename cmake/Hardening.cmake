# Debian's hardening flags, as `dpkg-buildflags` gives them with DEB_BUILD_MAINT_OPTIONS=
# hardening=+all (stack protector, FORTIFY, stack clash protection, control-flow protection,
# RELRO with immediate binding, PIE), written out here so that the release preset and the package
# built from it do not depend on the dpkg version of the machine (Debian 12's dpkg knows neither
# stack clash nor control-flow protection yet). With them the flags Debian adds for reproducible
# builds: -Wdate-time turns a __DATE__ or __TIME__ into an error under -Werror, and the source
# tree's path is mapped to "." wherever the compiler would record it. Flags a maintainer passes in
# CXXFLAGS/LDFLAGS still apply; these come after them.
#
# Applied to the whole tree, so the tests run the code as the package ships it; never with the
# sanitizers, whose interceptors do not see the fortified variants of the C library's calls.

option(TOLVA_HARDENING "Build with Debian's hardening flags (the release preset and the package)" OFF)

if(TOLVA_HARDENING AND NOT TOLVA_SANITIZE)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)

  # FORTIFY needs optimisation; a compiler or environment that defines it already is overridden.
  add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2
                      -Wformat -Werror=format-security -Wdate-time
                      -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
  # Both exist only where the architecture has what they need (x86 for CET), as with dpkg.
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "tolva_has${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  add_link_options(-Wl,-z,relro -Wl,-z,now)

  # PIE by CMake's own rule rather than by the compiler's default: -fPIE for every object and
  # -pie for every executable.
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
