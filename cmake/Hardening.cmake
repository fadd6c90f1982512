# Hardened and reproducible builds. Included once from the top-level
# CMakeLists, after the project's own warning options and before any target.
#
# KVX_HARDEN (on by default; off with KVX_SANITIZE and in the sanitizer
# presets, whose run-time does not mix with FORTIFY) adds to every target:
#   - stack protector (strong) and stack-clash protection;
#   - control-flow protection (CET: IBT and shadow stack) on x86;
#   - _FORTIFY_SOURCE=3 where the compiler and C library support it, else 2,
#     in optimised configurations only (the C library warns without -O);
#   - full RELRO (-z relro -z now) and a non-executable stack;
#   - position-independent executables, through check_pie_supported().
# Flags a packager already passes (for example Debian's dpkg-buildflags) stay
# in effect: this only adds, and it replaces an inherited _FORTIFY_SOURCE
# with -U first so the compiler sees no redefinition.
#
# Whatever KVX_HARDEN says, the build is reproducible: the build time the
# plug-in reports comes from SOURCE_DATE_EPOCH (see kvx_build_time below),
# -Wdate-time keeps __DATE__ and __TIME__ out of the sources, and the build
# directory's path is mapped out of the debug information, so two build
# directories of one source tree give byte-identical binaries.
#
# scripts/check-hardening reads the built binaries and fails when one of
# these properties is missing; the tests registered here run it on the
# plug-in and the programs, and run its self-test on deliberately unhardened
# programs.

include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

# On by default, except beside a sanitizer: FORTIFY's checked calls can hide
# accesses from the sanitizers' interceptors (their documentation advises
# against the two together). The sanitizer presets set it off as well.
if(KVX_SANITIZE)
  set(kvx_harden_default OFF)
else()
  set(kvx_harden_default ON)
endif()
option(KVX_HARDEN "Harden the binaries (stack protector, CET, FORTIFY, RELRO, PIE)"
       ${kvx_harden_default})

# Reproducibility holds in every configuration.
add_compile_options(-Wdate-time)
check_cxx_compiler_flag("-ffile-prefix-map=${CMAKE_BINARY_DIR}=." KVX_HAVE_FILE_PREFIX_MAP)
if(KVX_HAVE_FILE_PREFIX_MAP)
  # Sources are compiled by absolute path, so only the compile directories
  # and generated files mention the build tree; the sources' own paths stay
  # as they are for the debugger.
  add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
endif()

if(KVX_HARDEN)
  if(KVX_SANITIZE)
    message(WARNING "KVX_HARDEN with KVX_SANITIZE: the sanitizer presets turn it off")
  endif()

  check_pie_supported(OUTPUT_VARIABLE kvx_pie_output LANGUAGES CXX)
  if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
    message(FATAL_ERROR "KVX_HARDEN needs position-independent executables: ${kvx_pie_output}")
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection=full)
    string(MAKE_C_IDENTIFIER "KVX_HAVE${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
      add_compile_options(${flag})
    elseif(flag STREQUAL "-fstack-protector-strong")
      message(FATAL_ERROR "KVX_HARDEN: the compiler does not take ${flag}")
    else()
      # Stack-clash protection and CET exist only on some targets.
      message(STATUS "KVX_HARDEN: ${flag} not supported here, left out")
    endif()
  endforeach()

  # Level 3 needs __builtin_dynamic_object_size and glibc 2.34.
  set(CMAKE_REQUIRED_FLAGS "-O2 -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([=[
    #include <cstring>
    #if !defined(__has_builtin)
    #error no __has_builtin
    #elif !__has_builtin(__builtin_dynamic_object_size)
    #error no __builtin_dynamic_object_size
    #elif !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
    #error the C library has no level 3
    #endif
    int main() { return 0; }
  ]=] KVX_HAVE_FORTIFY_SOURCE_3)
  unset(CMAKE_REQUIRED_FLAGS)
  if(KVX_HAVE_FORTIFY_SOURCE_3)
    set(kvx_fortify_level 3)
  else()
    set(kvx_fortify_level 2)
  endif()
  # Only where the code is optimised: flags that optimise in every
  # configuration (a packager's -O2), else the optimised build types. As
  # options, not definitions, so that they come after CMAKE_CXX_FLAGS and
  # replace whatever level the environment asked for.
  if(CMAKE_CXX_FLAGS MATCHES "(^| )-O([1-3sgz]|fast)?( |$)")
    set(kvx_optimised 1)
  else()
    set(kvx_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  endif()
  add_compile_options(
    "$<${kvx_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${kvx_fortify_level}>")

  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endif()

# The build time the plug-in reports, "Mmm dd yyyy hh:mm:ss" in UTC, as the
# macro KVX_BUILD_TIME in "commagent_build_time.h" for <target>. The header is
# rewritten at every build, only when its text changes, from the first of:
#   1. SOURCE_DATE_EPOCH, when set at build time;
#   2. the time of the commit the source tree is on (git), so that every
#      build of one commit reports the same time without any setting;
#   3. the time CMake configured the build tree.
function(kvx_build_time target)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(header ${dir}/commagent_build_time.h)
  find_package(Git QUIET)
  # (SOURCE_DATE_EPOCH, when set at configure time, is also this.)
  string(TIMESTAMP configured "%s" UTC)
  # A target, not a custom command output: it runs at every build, and the
  # script leaves the header alone when its text is unchanged.
  add_custom_target(kvx_build_time
    COMMAND ${CMAKE_COMMAND}
            -DOUTPUT=${header}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DGIT=${GIT_EXECUTABLE}
            -DFALLBACK_EPOCH=${configured}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildTime.cmake
    BYPRODUCTS ${header}
    COMMENT "Build time of the plug-in"
    VERBATIM)
  add_dependencies(${target} kvx_build_time)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# Tests of the binaries themselves, registered once every target exists.
function(kvx_hardening_tests)
  if(NOT KVX_BUILD_TESTS)
    return()
  endif()
  add_test(NAME build_time_formats
    COMMAND ${CMAKE_COMMAND} -DBUILD_TIME_SCRIPT=${PROJECT_SOURCE_DIR}/cmake/BuildTime.cmake
            -DWORK_DIR=${CMAKE_BINARY_DIR}/build_time_test
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildTimeTest.cmake)
  add_test(NAME check_hardening_self_test
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-hardening
            --self-test ${CMAKE_CXX_COMPILER} ${CMAKE_BINARY_DIR}/check_hardening_self_test)
  if(KVX_HARDEN)
    set(binaries $<TARGET_FILE:kvx_comm_agent>)
    foreach(program commagent-host commagent-service)
      if(TARGET ${program})
        list(APPEND binaries $<TARGET_FILE:${program}>)
      endif()
    endforeach()
    # FORTIFY is only in optimised builds. With clang, glibc 2.36 (Debian 12)
    # fortifies none of the printf family (its wrappers need GCC's
    # __va_arg_pack), and these binaries have no other call it can check,
    # so clang builds hold no __*_chk function to look for.
    set(fortified_build ${kvx_optimised})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(fortified_build 0)
    endif()
    add_test(NAME check_hardening_binaries
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-hardening
              "$<$<NOT:${fortified_build}>:--no-fortify>" ${binaries}
      COMMAND_EXPAND_LISTS)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kvx_hardening_tests)
