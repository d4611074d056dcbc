# Shared compile settings for every target of ours.
add_library(lumo_warnings INTERFACE)
target_compile_options(lumo_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wno-missing-field-initializers)

if(LUMO_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz targets link the fuzzer itself.
  # libstdc++ 12 declares std::expected only when __cpp_concepts reads 202002, which clang 16
  # implements enough of but does not announce.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -Wno-macro-redefined -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# glibc's malloc, not tcmalloc: tcmalloc held 4 MiB of every process from the start, against
# about 3,600 instructions saved per proxied request (see bench/README.md, "Memory at start").

# Asio in C++20 coroutine mode; with Boost 1.74 and GCC 12 <utility> must come first.
add_library(lumo_asio INTERFACE)
target_compile_definitions(lumo_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_BEAST_USE_STD_STRING_VIEW)
target_compile_options(lumo_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-fcoroutines>)
# Asio 1.74 looks for clang's coroutines under <experimental/coroutine>; clang 16 has <coroutine>.
target_compile_definitions(lumo_asio INTERFACE
  $<$<CXX_COMPILER_ID:Clang>:BOOST_ASIO_HAS_CO_AWAIT=1> $<$<CXX_COMPILER_ID:Clang>:BOOST_ASIO_HAS_STD_COROUTINE=1>)

# lumo_library(NAME SOURCES... [DEPS ...]) makes the static library lumo_NAME for src/NAME.
function(lumo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(lumo_${name} STATIC ${ARG_SOURCES})
  target_include_directories(lumo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumo_${name} PUBLIC ${ARG_DEPS} PRIVATE lumo_warnings)
endfunction()

# lumo_unit_test(NAME SOURCES... DEPS ...) makes one GoogleTest binary registered with CTest.
function(lumo_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(unit_${name} ${ARG_SOURCES})
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main lumo_warnings)
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  add_test(NAME unit.${name} COMMAND unit_${name})
  set_tests_properties(unit.${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()
