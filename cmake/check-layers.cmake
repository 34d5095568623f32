# Fails when a source includes a header of a layer above its own. The layers, bottom up:
#   common/os/   the operating-system layer: only its own headers and common/error.hpp
#   common/      the stores, the wire, the home: only common/
#   vek/when/    time words and calendar rules
#   vek/alarms/  the pulse file and the firing: when
#   vek/poll/    the loop: alarms, when
#   vek/cli/     the commands: anything
# Run by the build (see CMakeLists.txt) with -DSRC=<src folder> -DSTAMP=<file to touch>.
set(rules
  "common/os/|common/os/ common/error.hpp"
  "common/|common/"
  "vek/when/|common/ vek/when/"
  "vek/alarms/|common/ vek/when/ vek/alarms/"
  "vek/poll/|common/ vek/when/ vek/alarms/ vek/poll/"
  "vek/cli/|common/ vek/")
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.hpp ${SRC}/*.cpp)
set(faults "")
foreach(source ${sources})
  # The first rule whose folder holds the source is its own (the list goes from the most
  # specific folder to the least).
  set(allowed "")
  foreach(rule ${rules})
    string(REPLACE "|" ";" parts "${rule}")
    list(GET parts 0 folder)
    list(GET parts 1 allowed_text)
    string(FIND "${source}" "${folder}" at)
    if(at EQUAL 0)
      string(REPLACE " " ";" allowed "${allowed_text}")
      break()
    endif()
  endforeach()
  if(NOT allowed)
    list(APPEND faults "${source}: in no layer")
    continue()
  endif()
  file(STRINGS ${SRC}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    set(ok FALSE)
    foreach(prefix ${allowed})
      string(FIND "${header}" "${prefix}" at)
      if(at EQUAL 0)
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND faults "${source} includes ${header}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes against the layering:\n  ${text}")
endif()
file(TOUCH ${STAMP})
