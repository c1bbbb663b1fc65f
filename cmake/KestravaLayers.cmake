# One library per layer of the source tree, each built from its own folder's
# sources and linking only the layers src/layers.txt grants it, which stays
# the single record of the allowed edges. A layer's sources see no header
# but those of its own folder and of the layers it links, directly or through
# another (whose headers include theirs): each library publishes an include
# root of its own under build/layers/, holding links to its folder's headers
# alone, in place of one root over the whole tree. So an include that runs
# back up names no file, and fails to compile; scripts/check_layers.py holds
# each file to its own folder's grants besides.
#
# With KESTRAVA_CHECK_LAYERS on, each engine layer is also linked on its own
# as a shared library that may leave nothing undefined (kestrava_layer_check_*),
# from its objects and the layers it links only: a call that runs back up,
# to a function only a layer above defines, then fails to link.

# Reads the grants of every folder line of src/layers.txt into the global
# property KESTRAVA_LAYER_GRANTS_<folder>.
function(kestrava_read_layers)
  set(rules ${PROJECT_SOURCE_DIR}/src/layers.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${rules})
  file(STRINGS ${rules} lines)
  foreach(raw IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${raw}")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^(tests|include-dirs)[ :]")
      continue()
    endif()
    string(FIND "${line}" ":" colon)
    string(SUBSTRING "${line}" 0 ${colon} folder)
    math(EXPR after "${colon} + 1")
    string(SUBSTRING "${line}" ${after} -1 rest)
    separate_arguments(grants UNIX_COMMAND "${rest}")
    set_property(GLOBAL PROPERTY KESTRAVA_LAYER_GRANTS_${folder} "${grants}")
    set_property(GLOBAL APPEND PROPERTY KESTRAVA_LAYERS ${folder})
  endforeach()
endfunction()

# The library of layer `folder` (core, core/store, python/binding, ...).
function(kestrava_layer_target folder out)
  if(folder STREQUAL "core")
    set(name kestrava_core_root)
  elseif(folder MATCHES "^(core|python)/(.*)$")
    string(REPLACE "/" "_" name "kestrava_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}")
  else()
    message(FATAL_ERROR "no layer library for folder ${folder}")
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Links every header of `folder` (its subfolders too, but those that are
# layers of their own) into `root`, under the path includes name it by:
# relative to src/core or src/python.
function(kestrava_link_headers folder root)
  get_property(layers GLOBAL PROPERTY KESTRAVA_LAYERS)
  string(REGEX REPLACE "^(core|python)/?" "" rel "${folder}")
  string(REGEX MATCH "^(core|python)" base "${folder}")
  set(base ${PROJECT_SOURCE_DIR}/src/${base})
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${base} ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  foreach(header IN LISTS headers)
    # The nearest layer folder holding the header must be this one.
    get_filename_component(dir ${header} DIRECTORY)
    get_filename_component(top ${base} NAME)
    set(owner "")
    while(TRUE)
      if(dir STREQUAL "")
        set(candidate ${top})
      else()
        set(candidate ${top}/${dir})
      endif()
      if(candidate IN_LIST layers)
        set(owner ${candidate})
        break()
      endif()
      if(dir STREQUAL "")
        break()
      endif()
      get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
    if(owner STREQUAL folder)
      kestrava_link_one_header(${base}/${header} ${root}/${header})
    endif()
  endforeach()
endfunction()

function(kestrava_link_one_header from to)
  get_filename_component(dir ${to} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${from} ${to} SYMBOLIC)
endfunction()

# Links the single header `grant` (core/storage/backend.h) into `root`, with
# the headers of its own folder that it includes, and theirs, for it cannot
# compile without them.
function(kestrava_link_granted_header grant grant_folder root)
  string(REGEX REPLACE "^(core|python)/" "" rel "${grant}")
  string(REGEX MATCH "^(core|python)" base "${grant}")
  if(EXISTS ${root}/${rel})
    return()
  endif()
  kestrava_link_one_header(${PROJECT_SOURCE_DIR}/src/${grant} ${root}/${rel})
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/${grant} includes REGEX "^#include \"")
  string(REGEX REPLACE "^(core|python)/" "" folder_rel "${grant_folder}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" name "${line}")
    get_filename_component(dir ${name} DIRECTORY)
    if(dir STREQUAL folder_rel)
      kestrava_link_granted_header(${base}/${name} ${grant_folder} ${root})
    endif()
  endforeach()
endfunction()

# Defines the library of layer `folder` from SOURCES, linking LIBRARIES
# (outside libraries) besides the layers its grants name.
function(kestrava_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC;PRIVATE")
  kestrava_layer_target(${folder} target)
  get_property(known GLOBAL PROPERTY KESTRAVA_LAYERS)
  if(NOT folder IN_LIST known)
    message(FATAL_ERROR "${folder} has no line in src/layers.txt")
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  kestrava_link_headers(${folder} ${root})

  if(arg_SOURCES)
    add_library(${target} STATIC ${arg_SOURCES})
    set(scope PUBLIC)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${root})
  target_link_libraries(${target} ${scope} ${arg_PUBLIC})
  if(arg_PRIVATE)
    target_link_libraries(${target} PRIVATE ${arg_PRIVATE})
  endif()
  get_property(grants GLOBAL PROPERTY KESTRAVA_LAYER_GRANTS_${folder})
  foreach(grant IN LISTS grants)
    if(grant MATCHES "\\.h$")
      # One header of another layer: that header alone is seen, and its
      # layer linked for its symbols without its include root.
      get_filename_component(grant_folder ${grant} DIRECTORY)
      kestrava_link_granted_header(${grant} ${grant_folder} ${root})
      kestrava_layer_target(${grant_folder} granted)
      target_link_libraries(${target} ${scope} $<LINK_ONLY:${granted}>)
    else()
      kestrava_layer_target(${grant} granted)
      target_link_libraries(${target} ${scope} ${granted})
    endif()
  endforeach()
endfunction()

# The shared library that links the objects of layer library `target`
# whole, and the layers it links, leaving nothing undefined.
function(kestrava_layer_link_check target)
  set(check kestrava_layer_check_${target})
  add_library(${check} SHARED ${PROJECT_SOURCE_DIR}/cmake/layer_check.cc)
  target_link_libraries(${check} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  target_link_options(${check} PRIVATE LINKER:--no-undefined)
endfunction()
