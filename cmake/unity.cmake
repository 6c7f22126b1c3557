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

# The rule above, checked once every target is known: a batched file that
# includes an X header (Xlib's, or GDK's, which includes it) stops the
# configuration, wherever it happens to lie in its batch today.
function(morvish_check_batches)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(folders ${CMAKE_SOURCE_DIR})
  set(found "")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(batched ${target} UNITY_BUILD)
      get_target_property(sources ${target} SOURCES)
      if(NOT batched OR NOT sources)
        continue()
      endif()
      get_target_property(target_folder ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "^\\$<")
          continue()
        endif()
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_folder} OUTPUT_VARIABLE file)
        get_source_file_property(apart ${file} DIRECTORY ${folder} SKIP_UNITY_BUILD_INCLUSION)
        if(apart OR NOT EXISTS ${file})
          continue()
        endif()
        file(STRINGS ${file} x_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<(X11/|gdk/gdkx\\.h>)")
        if(x_includes)
          list(APPEND found ${file})
        endif()
      endforeach()
    endforeach()
  endwhile()
  if(found)
    list(REMOVE_DUPLICATES found)
    list(JOIN found "\n  " listed)
    message(FATAL_ERROR "These files include an X header, whose macros would reach the files after them in their "
      "batch: give each the source property SKIP_UNITY_BUILD_INCLUSION (cmake/unity.cmake)\n  ${listed}")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL morvish_check_batches)
