# Unity builds: each target's C++ files are compiled a few to one translation
# unit. Most of a file's compile time goes to the templates its headers bring
# (nlohmann-json, {fmt}, std::variant and std::expected, GoogleTest) and to
# the code generated for them; a batch of files does that once for them all.
# New files are batched with the rest as they are found: there is no list to
# keep. -DCMAKE_UNITY_BUILD=OFF compiles each file on its own.
#
# What that asks of a .cpp file, in a library, a test program or a program
# alike: the files of a batch are one translation unit, read one after the
# other, so what a file declares at namespace scope is seen by the files after
# it, unnamed namespaces included (they are one namespace across the batch),
# and so are its macros. Hence
#   - what two files need is declared once, in a header (or testing/), not
#     once in each;
#   - a file's own helpers, fixtures and constants take names that no other
#     file of the same target uses for something else: a fixture named after
#     its suite, a helper named for what it does;
#   - a file #undefs a macro of its own at its end, and keeps `using
#     namespace` lines (the standard literals' aside) inside a namespace of
#     its own;
#   - a file that leaves macros behind it can't #undef (a system header's,
#     such as Xlib's None, Status and Bool) is kept out of the batches: its
#     source property SKIP_UNITY_BUILD_INCLUSION.
# The same using-declarations and namespace aliases in several files
# (`namespace fs = std::filesystem;`, `using testing_support::TempDir;`) are
# no clash. A clash shows when the target is built, as a redefinition or an
# ambiguity; a file that needs what another file of its batch declares shows
# only when it is compiled on its own: `cmake --preset nounity` and
# `cmake --build --preset nounity` do that for every file (a full build).
set(CMAKE_UNITY_BUILD ON CACHE BOOL "Compile each target's files a few to one translation unit")
set(CMAKE_UNITY_BUILD_BATCH_SIZE 8 CACHE STRING "Files per translation unit in a unity build")

# g++ warns of a class whose members' types are file-local unless the class
# is in the file being compiled, taking any other file for a header; in a
# batch every file is included, so each .cpp's own pimpl would be reported
# and the batches leave the warning out. Compiled one by one, the files show
# only the real cases, a header's class holding a file-local type (a second
# definition in each file that includes it), and there each is an error.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  if(CMAKE_UNITY_BUILD)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  else()
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=subobject-linkage>)
  endif()
endif()
