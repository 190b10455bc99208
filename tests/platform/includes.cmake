# cmake -DROOT=<source dir> -P includes.cmake
#
# Fails when a source of the suite's libraries outside os/ includes a header of
# the operating system: everything that differs by platform goes through os/.
# tests/ and tove/ may include them.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P includes.cmake")
endif()
set(system_header
  "#[ \t]*include[ \t]*<(unistd|fcntl|poll|signal|spawn|dirent|pthread|termios|dlfcn|sched|windows|io|process|direct|sys/[^>]+)\\.h>")
set(found "")
foreach(folder runner driver fixtures suite text live located)
  file(GLOB_RECURSE sources ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.hpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "${system_header}")
    foreach(line IN LISTS lines)
      file(RELATIVE_PATH shown ${ROOT} ${source})
      list(APPEND found "${shown}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "system headers outside os/ (include what you need from os/ instead):\n  ${shown}")
endif()
