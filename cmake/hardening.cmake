# Debian's hardening flags for every build that may be shipped: what `dpkg-buildflags` gives
# with DEB_BUILD_MAINT_OPTIONS=hardening=+all for the target architecture (stack protector,
# _FORTIFY_SOURCE, format checks, RELRO with BIND_NOW), plus PIE and the control-flow
# protection the target has. Optimisation and debug information stay the build type's:
# dpkg-buildflags' -O2 and -g are dropped, and so is its -ffile-prefix-map, which names the
# directory it was started in rather than this source tree.
#
# Not for the sanitizer or fuzzing builds, whose run-times do their own checking, nor for a
# Debug build (_FORTIFY_SOURCE needs optimisation). VELMORA_HARDENING=OFF turns it off.
option(VELMORA_HARDENING "Build with Debian's hardening flags" ON)
if(NOT VELMORA_HARDENING OR VELMORA_SANITIZE OR VELMORA_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  message(STATUS "hardening flags: off")
  return()
endif()

if(VELMORA_DEB_ARCH)
  set(_velmora_host_arch ${VELMORA_DEB_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _velmora_host_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

find_program(VELMORA_DPKG_BUILDFLAGS dpkg-buildflags)
set(_velmora_flags "")
if(VELMORA_DPKG_BUILDFLAGS AND _velmora_host_arch)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            DEB_HOST_ARCH=${_velmora_host_arch} DEB_CFLAGS_MAINT_STRIP= DEB_CXXFLAGS_MAINT_STRIP=
                            ${VELMORA_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(_out UNIX_COMMAND "${_out}")
    set(VELMORA_HARDENING_${kind} "")
    foreach(f IN LISTS _out)
      if(f MATCHES "^-O|^-g$|^-ffile-prefix-map=|^-fdebug-prefix-map=")
        continue()
      endif()
      list(APPEND VELMORA_HARDENING_${kind} ${f})
    endforeach()
  endforeach()
else()
  # The same as Debian 12's dpkg-buildflags for every architecture the package is made for.
  message(STATUS "dpkg-buildflags not found: Debian 12's hardening flags are used as known")
  set(VELMORA_HARDENING_CPPFLAGS -Wdate-time -D_FORTIFY_SOURCE=2)
  set(VELMORA_HARDENING_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
  set(VELMORA_HARDENING_LDFLAGS -Wl,-z,relro -Wl,-z,now)
endif()

# Control-flow protection: Intel CET on x86 and branch protection (PAC, BTI) on arm64; the
# dpkg-buildflags of Debian 13 add both, Debian 12's neither. 32-bit ARM has none.
include(CheckCXXCompilerFlag)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  check_cxx_compiler_flag(-fcf-protection VELMORA_HAS_CF_PROTECTION)
  if(VELMORA_HAS_CF_PROTECTION)
    list(APPEND VELMORA_HARDENING_CXXFLAGS -fcf-protection)
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  check_cxx_compiler_flag(-mbranch-protection=standard VELMORA_HAS_BRANCH_PROTECTION)
  if(VELMORA_HAS_BRANCH_PROTECTION)
    list(APPEND VELMORA_HARDENING_CXXFLAGS -mbranch-protection=standard)
  endif()
endif()

# PIE, whatever the compiler's default.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX C)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(${VELMORA_HARDENING_CPPFLAGS} ${VELMORA_HARDENING_CXXFLAGS})
add_link_options(${VELMORA_HARDENING_LDFLAGS})
list(JOIN VELMORA_HARDENING_CPPFLAGS " " _c)
list(JOIN VELMORA_HARDENING_CXXFLAGS " " _x)
list(JOIN VELMORA_HARDENING_LDFLAGS " " _l)
message(STATUS "hardening flags (${_velmora_host_arch}): ${_c} ${_x}; link: ${_l}")
