# Shared build rules: compiler flags, dependencies, the precompiled header and the helper that turns
# one src/<area>/ folder into one static library plus one test executable.

find_program(QUILM_CCACHE ccache)
if(QUILM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QUILM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QUILM_CCACHE})
endif()
# __FILE__ (in GoogleTest's macros, among others) names the file relative to the checkout, so a
# second checkout or build folder compiles to the same preprocessed text and hits ccache's entries
# of the first (CCACHE_BASEDIR in scripts/test and scripts/run does the same for the command line).
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
find_program(QUILM_MOLD mold)
if(QUILM_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Debug builds (the sanitizer build of the tests among them) may run unoptimised, and GCC refuses
# stb_image's SSE2 intrinsics without optimisation; optimised builds keep them.
add_compile_definitions($<$<CONFIG:Debug>:STBI_NO_SIMD>)

# The sanitizer build runs AddressSanitizer and the UBSan checks for arithmetic, bounds, shifts,
# object sizes, enums, bools and missing returns. UBSan's null, alignment, vptr and pointer-overflow
# checks stay off: without optimisation they double the compile time, put millions of relocations
# into every test program (seconds of start-up per test) and find little that AddressSanitizer
# does not already stop (a null dereference faults, a freed object is caught on use).
if(QUILM_SANITIZE)
  set(QUILM_SANITIZERS -fsanitize=address,undefined -fno-sanitize=null,alignment,vptr,pointer-overflow)
  add_compile_options(${QUILM_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(${QUILM_SANITIZERS})
endif()

# Dependencies (all Debian packages installed by scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
pkg_check_modules(SIMDJSON REQUIRED IMPORTED_TARGET simdjson)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
find_library(MAGIC_LIB magic REQUIRED)
if(QUILM_TESTS)
  find_package(GTest REQUIRED)
endif()
# Libraries that the short command-line modes never call are bound on first use
# (cmake/lazy_library.cmake), under the target names the areas link. Between them they bring over
# fifty shared libraries (TLS, Kerberos, LDAP, SSH, X11, GLib, ICU, OpenSSL and their own
# dependencies). C++ libraries (their headers reach vtables and type data) stay bound at exec.
include(${CMAKE_CURRENT_LIST_DIR}/lazy_library.cmake)
quilm_lazy_pkg(PREFIX CURL ALIASES CURL::libcurl MODULES libcurl)
quilm_lazy_pkg(PREFIX LIBGIT2 ALIASES PkgConfig::LIBGIT2 MODULES libgit2)
quilm_lazy_pkg(PREFIX SQLITE3 ALIASES SQLite::SQLite3 MODULES sqlite3)
quilm_lazy_pkg(PREFIX ICU ALIASES ICU::uc ICU::i18n MODULES icu-uc icu-i18n)
quilm_lazy_pkg(PREFIX GIO ALIASES PkgConfig::GIO MODULES gio-2.0)
quilm_lazy_pkg(PREFIX LIBSECRET ALIASES PkgConfig::LIBSECRET MODULES libsecret-1)
quilm_lazy_pkg(PREFIX X11 ALIASES PkgConfig::X11 MODULES x11 xtst xrandr xext xfixes)
quilm_lazy_pkg(PREFIX OPENSSL ALIASES OpenSSL::Crypto MODULES libcrypto)
quilm_lazy_pkg(PREFIX LIBZIP ALIASES PkgConfig::LIBZIP MODULES libzip)
quilm_lazy_pkg(PREFIX ZSTD ALIASES PkgConfig::ZSTD MODULES libzstd)
quilm_lazy_pkg(PREFIX PCRE2 ALIASES PkgConfig::PCRE2 MODULES libpcre2-8)
quilm_lazy_pkg(PREFIX WEBP ALIASES PkgConfig::WEBP MODULES libwebp)
# TLS for the relay's connection (and the tests' TLS servers): bound on first use like libcrypto.
quilm_lazy_pkg(PREFIX OPENSSL_SSL ALIASES OpenSSL::SSL MODULES libssl)

# Asio: coroutines on, no deprecated names, one place for its settings so every object agrees.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
# -pthread defines _REENTRANT; every target must agree with the precompiled header on it.
add_compile_options(-pthread)
include_directories(${CMAKE_SOURCE_DIR}/src)
include_directories(SYSTEM ${Boost_INCLUDE_DIRS})

# Warnings are errors on our own code only; they are added per target below.
# g++ 12 reports every Asio coroutine frame as a mismatched new/delete (the frame's class-specific
# operator new and delete are a pair, but the check does not see through the coroutine lowering).
# AddressSanitizer checks real mismatches at run time.
# -Wsubobject-linkage fires on coroutine frames of files that a unity batch includes (their
# anonymous-namespace types are then not in the main file); it says nothing useful for us.
set(QUILM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete
    -Wno-subobject-linkage)

# One precompiled header for the standard library and nlohmann, reused by every target.
add_library(quilm_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cpp)
target_link_libraries(quilm_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_compile_options(quilm_pch PRIVATE ${QUILM_WARNINGS})
target_precompile_headers(quilm_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/pch.h)
if(QUILM_TESTS)
  add_library(quilm_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_stub.cpp)
  target_link_libraries(quilm_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_compile_options(quilm_test_pch PRIVATE ${QUILM_WARNINGS})
  target_precompile_headers(quilm_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/test_pch.h)
  # The shared test main sets QUILM_SOURCE_DIR, QUILM_BUILD_DIR and QUILM_TEST_DATA for every test,
  # found at run time from where the test executable lies, so no object holds a checkout's path.
  # With the helpers every test executable shares (tests/support/*.cpp).
  add_library(quilm_test_main OBJECT ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp
                                     ${CMAKE_SOURCE_DIR}/tests/support/child.cpp
                                     ${CMAKE_SOURCE_DIR}/tests/support/loopback_http.cpp
                                     ${CMAKE_SOURCE_DIR}/tests/support/xvfb.cpp)
  target_link_libraries(quilm_test_main PUBLIC GTest::gtest OpenSSL::SSL)
  target_include_directories(quilm_test_main PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(quilm_test_main PRIVATE ${QUILM_WARNINGS})
endif()

# quilm_area(NAME DEPS <targets...> [TEST_DEPS <targets...>] [SERIAL_TESTS <gtest patterns...>]
#            [SECOND_LIBRARY <folder>])
#   src/NAME/**/*.cpp   -> static library quilm_NAME (linked PUBLIC to DEPS)
#   SECOND_LIBRARY      -> the area is two libraries: src/NAME/<folder>/**/*.cpp become
#                          quilm_NAME_<folder>, which links the rest, quilm_NAME_core; quilm_NAME is
#                          then the interface library that later areas link (both). The two compile
#                          in parallel, and the core cannot reach the second library by accident.
#   tests/NAME/**/*.cpp -> test executable test_NAME, one CTest case per GoogleTest case
#   SERIAL_TESTS        -> the cases these patterns match run alone (RUN_SERIAL): real agent programs
#                          whose start-up on a loaded machine would outrun the product's own time
#                          limits while ctest runs other tests beside them
# The tests find their fixtures through QUILM_TEST_DATA, QUILM_SOURCE_DIR and QUILM_BUILD_DIR in
# their environment (set by the shared test main).
function(quilm_area NAME)
  cmake_parse_arguments(A "" "SECOND_LIBRARY" "DEPS;TEST_DEPS;SERIAL_TESTS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${NAME}/*.cpp)
  if(srcs AND A_SECOND_LIBRARY)
    set(second_dir ${CMAKE_SOURCE_DIR}/src/${NAME}/${A_SECOND_LIBRARY}/)
    set(core_srcs)
    set(second_srcs)
    foreach(f IN LISTS srcs)
      string(FIND "${f}" "${second_dir}" at)
      if(at EQUAL 0)
        list(APPEND second_srcs ${f})
      else()
        list(APPEND core_srcs ${f})
      endif()
    endforeach()
    add_library(quilm_${NAME}_core STATIC ${core_srcs})
    target_link_libraries(quilm_${NAME}_core PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
    add_library(quilm_${NAME}_${A_SECOND_LIBRARY} STATIC ${second_srcs})
    target_link_libraries(quilm_${NAME}_${A_SECOND_LIBRARY} PUBLIC quilm_${NAME}_core)
    foreach(t quilm_${NAME}_core quilm_${NAME}_${A_SECOND_LIBRARY})
      target_compile_options(${t} PRIVATE ${QUILM_WARNINGS})
      target_precompile_headers(${t} REUSE_FROM quilm_pch)
    endforeach()
    add_library(quilm_${NAME} INTERFACE)
    target_link_libraries(quilm_${NAME} INTERFACE quilm_${NAME}_${A_SECOND_LIBRARY})
  elseif(srcs)
    add_library(quilm_${NAME} STATIC ${srcs})
    target_link_libraries(quilm_${NAME} PUBLIC ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
    target_compile_options(quilm_${NAME} PRIVATE ${QUILM_WARNINGS})
    target_precompile_headers(quilm_${NAME} REUSE_FROM quilm_pch)
  else()
    # An area whose code has not arrived yet: only its dependencies.
    add_library(quilm_${NAME} INTERFACE)
    target_link_libraries(quilm_${NAME} INTERFACE ${A_DEPS} nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  endif()
  if(QUILM_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/${NAME})
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${NAME}/*.cpp)
    if(tsrcs)
      add_executable(test_${NAME} ${tsrcs})
      target_link_libraries(test_${NAME} PRIVATE quilm_${NAME} ${A_TEST_DEPS} quilm_test_main GTest::gtest GTest::gmock)
      target_compile_options(test_${NAME} PRIVATE ${QUILM_WARNINGS})
      target_include_directories(test_${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      target_precompile_headers(test_${NAME} REUSE_FROM quilm_test_pch)
      if(A_SERIAL_TESTS)
        list(JOIN A_SERIAL_TESTS ":" serial_filter)
        gtest_discover_tests(test_${NAME}
          DISCOVERY_MODE PRE_TEST
          DISCOVERY_TIMEOUT 60
          TEST_FILTER "-${serial_filter}"
          PROPERTIES TIMEOUT 300)
        gtest_discover_tests(test_${NAME}
          DISCOVERY_MODE PRE_TEST
          DISCOVERY_TIMEOUT 60
          TEST_FILTER "${serial_filter}"
          PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
      else()
        gtest_discover_tests(test_${NAME}
          DISCOVERY_MODE PRE_TEST
          DISCOVERY_TIMEOUT 60
          PROPERTIES TIMEOUT 300)
      endif()
    endif()
  endif()
endfunction()

# quilm_program(NAME SOURCES <files...> DEPS <targets...>): an executable of ours.
function(quilm_program NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS})
  target_compile_options(${NAME} PRIVATE ${QUILM_WARNINGS})
  target_precompile_headers(${NAME} REUSE_FROM quilm_pch)
endfunction()

include(GoogleTest)
