# Instrumented builds, chosen by the presets (CMakePresets.json):
#   MORVISH_SANITIZE  "address,undefined" (preset asan) or "thread" (preset tsan):
#                     every target built and linked with those sanitizers.
#   MORVISH_FUZZ      ON (preset fuzz, clang only): the libFuzzer targets under
#                     fuzz/, with every library instrumented for the fuzzer's
#                     coverage and for AddressSanitizer and UBSan.
# Their presets (through the hidden preset `instrumented`) keep line tables
# only: -g1 comes after the debug build's -g and wins. A report's stack still
# names each function, file and line, and the compiler writes a fifth less.
set(MORVISH_SANITIZE "" CACHE STRING "Sanitizers for every target: address,undefined or thread")
option(MORVISH_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(MORVISH_SANITIZE AND MORVISH_FUZZ)
  message(FATAL_ERROR "MORVISH_SANITIZE and MORVISH_FUZZ are separate builds")
endif()

# Stop at the first report, with whole stacks: a finding fails its test.
set(morvish_sanitizer_flags -fno-omit-frame-pointer -fno-sanitize-recover=all)

if(MORVISH_SANITIZE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=${MORVISH_SANITIZE};${morvish_sanitizer_flags}>")
  add_link_options(-fsanitize=${MORVISH_SANITIZE})
  # g++ warns of uninitialised values it can't follow through the
  # sanitizers' checks (in <regex>, for one): noise, not findings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
endif()

if(MORVISH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz build needs clang (libFuzzer): use the fuzz preset")
  endif()
  add_compile_options(
    "$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link,address,undefined;${morvish_sanitizer_flags}>")
  add_link_options(-fsanitize=address,undefined)
endif()

# clang before 17 reports concepts as 201907L, and libstdc++ 12 then leaves
# std::expected out of <expected>; clang 16 builds it once told otherwise.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
endif()
