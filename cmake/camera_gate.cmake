# zubo_functions_defined(<out> <sources...>): the functions the sources define (a
# line at column 0 naming one before "(" that is not a prototype ending in ");").
function(zubo_functions_defined out)
  set(defined "")
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} lines REGEX "^[A-Za-z_].*[A-Za-z0-9_]\\(")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\\);$" AND NOT line MATCHES "^(using|typedef|return) ")
        string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*\\(" name "${line}")
        string(REGEX REPLACE "\\($" "" name "${name}")
        list(APPEND defined ${name})
      endif()
    endforeach()
  endforeach()
  set(${out} ${defined} PARENT_SCOPE)
endfunction()

# zubo_camera_calls_missing(<out> <camera_dir> <app_dir>): the camera-services
# functions the application uses that are not built yet. A function counts when a
# header below camera_dir declares it at column 0 and a .cpp below app_dir names
# it without defining it (the hooks the application defines for the camera
# services are not calls); it is built when a .cpp below camera_dir defines it.
# The ring buffer
# (camera_dir/ring_buffer) is a library of its own and not looked at. Also sets
# <out>_INPUTS to the files read.
function(zubo_camera_calls_missing out camera_dir app_dir)
  file(GLOB_RECURSE headers ${camera_dir}/*.h)
  file(GLOB_RECURSE sources ${camera_dir}/*.cpp)
  file(GLOB_RECURSE app_sources ${app_dir}/*.cpp)
  string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" ring "${camera_dir}/ring_buffer/")
  list(FILTER headers EXCLUDE REGEX "^${ring}")
  list(FILTER sources EXCLUDE REGEX "^${ring}")

  set(declared "")
  foreach(header IN LISTS headers)
    file(STRINGS ${header} lines REGEX "^[A-Za-z_][^;]*[A-Za-z0-9_]\\(")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^(using|typedef|struct|enum|inline|static_assert|namespace) ")
        string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*\\(" name "${line}")
        string(REGEX REPLACE "\\($" "" name "${name}")
        list(APPEND declared ${name})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES declared)

  zubo_functions_defined(defined ${sources})
  # Hooks the application itself defines (the SD card's, for one) are declared by
  # camera headers too; they are not camera calls.
  zubo_functions_defined(app_defined ${app_sources})

  set(app_text "")
  foreach(source IN LISTS app_sources)
    file(READ ${source} text)
    string(APPEND app_text " ${text} ")
  endforeach()
  set(missing "")
  foreach(name IN LISTS declared)
    if(app_text MATCHES "[^A-Za-z0-9_]${name}[^A-Za-z0-9_]" AND NOT name IN_LIST defined
       AND NOT name IN_LIST app_defined)
      list(APPEND missing ${name})
    endif()
  endforeach()
  set(${out} ${missing} PARENT_SCOPE)
  set(${out}_INPUTS ${headers} ${sources} ${app_sources} PARENT_SCOPE)
endfunction()
