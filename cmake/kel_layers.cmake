# Layers and their builds.
#
# A layer is a set of headers and sources with a fixed list of the layers it may use. Its
# headers are reachable only through its target: each layer's headers are linked into
# <build>/layers/<layer>/ under their path in the tree, and that folder is the only include
# directory that the layer's targets publish. So an #include of a header from a layer that is
# not in the list of its includer finds no file and fails to compile.
#
# kel_layer() makes up to four targets of one layer:
#   kel_<layer>_headers     INTERFACE: the layer's include folder, and the headers targets of
#                           the layers its headers use (DEPENDS);
#   kel_<layer>_metered     OBJECT, every translation unit through the metering pass
#                           (KEL_METERED=1), for libfilter_sat.so;
#   kel_<layer>_unmetered   OBJECT, the same sources without the pass (KEL_METERED=0), for
#                           the twin;
#   kel_<layer>_hooks       OBJECT, the metered build whose hooks also count their runs
#                           (-kel-metering-count-hooks), for the benchmarks' libfilter_sat_hooks.so;
#                           built only when a benchmark needs it;
#   kel_<layer>_plain       STATIC, the C++ heap and no metering, for the host and the tests.
#
# kel_layer(<layer>
#   [HEADERS h...]           paths from the top of the tree
#   [SOURCES s...]           in every build
#   [MODULE_SOURCES s...]    in the metered and unmetered builds only
#   [PLAIN_SOURCES s...]     in the plain build only
#   [DEPENDS l...]           layers that the headers use (and so every includer gets)
#   [PRIVATE_DEPENDS l...]   layers that only the sources use
#   [MODULE_DEPENDS l...]    layers that only the module builds' sources use
#   [LIBRARIES t...]         other targets that the sources use
#   [BUILDS module|plain...] which builds exist (default: both; a layer without sources has
#                            only its headers target)
#   [UNMETERED])             the module builds compile it without the pass (the run-time)

set(KEL_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# Links `headers` (paths from the top of the tree) into <build>/layers/<layer>/ and returns that
# folder in `out_var`. The folder is made afresh at every configure, so a header dropped from
# a list is gone from it. With a `prefix` (a folder of the tree, e.g. include), a header is
# staged under its path below that folder.
function(kel_stage_headers layer out_var prefix)
  set(root ${KEL_LAYER_ROOT}/${layer})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(header ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
      message(FATAL_ERROR "layer ${layer}: no header ${header}")
    endif()
    set(staged ${header})
    if(prefix)
      string(LENGTH "${prefix}/" length)
      string(SUBSTRING ${header} 0 ${length} head)
      if(NOT head STREQUAL "${prefix}/")
        message(FATAL_ERROR "layer ${layer}: ${header} is not under ${prefix}/")
      endif()
      string(SUBSTRING ${header} ${length} -1 staged)
    endif()
    get_filename_component(folder ${root}/${staged} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${root}/${staged} SYMBOLIC)
  endforeach()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# kel_header_target(<layer> [ROOT folder] HEADERS... DEPENDS...): the INTERFACE target
# kel_<layer>_headers. Reports and debug information name a staged header by its path in the
# tree, as they do a source file.
function(kel_header_target layer)
  cmake_parse_arguments(ARG "" "ROOT" "HEADERS;DEPENDS" ${ARGN})
  kel_stage_headers(${layer} root "${ARG_ROOT}" ${ARG_HEADERS})
  add_library(kel_${layer}_headers INTERFACE)
  target_include_directories(kel_${layer}_headers INTERFACE ${root})
  if(ARG_ROOT)
    target_compile_options(kel_${layer}_headers INTERFACE -ffile-prefix-map=${root}/=${ARG_ROOT}/)
  else()
    target_compile_options(kel_${layer}_headers INTERFACE -ffile-prefix-map=${root}/=)
  endif()
  foreach(dep ${ARG_DEPENDS})
    target_link_libraries(kel_${layer}_headers INTERFACE kel_${dep}_headers)
  endforeach()
endfunction()

function(kel_layer layer)
  cmake_parse_arguments(ARG "UNMETERED" ""
    "HEADERS;SOURCES;MODULE_SOURCES;PLAIN_SOURCES;DEPENDS;PRIVATE_DEPENDS;MODULE_DEPENDS;LIBRARIES;BUILDS"
    ${ARGN})
  if(NOT ARG_BUILDS)
    set(ARG_BUILDS module plain)
  endif()
  kel_header_target(${layer} HEADERS ${ARG_HEADERS} DEPENDS ${ARG_DEPENDS})

  set(private_headers "")
  foreach(dep ${ARG_PRIVATE_DEPENDS})
    list(APPEND private_headers kel_${dep}_headers)
  endforeach()
  set(module_headers "")
  foreach(dep ${ARG_MODULE_DEPENDS})
    list(APPEND module_headers kel_${dep}_headers)
  endforeach()

  if("module" IN_LIST ARG_BUILDS AND (ARG_SOURCES OR ARG_MODULE_SOURCES))
    set(module_builds metered unmetered)
    if(NOT ARG_UNMETERED)
      list(APPEND module_builds hooks)
    endif()
    foreach(build ${module_builds})
      set(target kel_${layer}_${build})
      add_library(${target} OBJECT ${ARG_SOURCES} ${ARG_MODULE_SOURCES})
      if(build STREQUAL "hooks")
        set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
      endif()
      target_link_libraries(${target} PRIVATE kel_defaults kel_${layer}_headers
        ${private_headers} ${module_headers} ${ARG_LIBRARIES})
      set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
      kel_pin_metered_flags(${target})
      if(build STREQUAL "hooks")
        target_compile_definitions(${target} PRIVATE KEL_METERED=1)
        kel_apply_metering(${target})
        # The plugin is loaded early too, so that -mllvm knows its option.
        target_compile_options(${target} PRIVATE
          "SHELL:-Xclang -load -Xclang ${KEL_METERING_PLUGIN} -mllvm -kel-metering-count-hooks")
      elseif(build STREQUAL "metered" AND NOT ARG_UNMETERED)
        target_compile_definitions(${target} PRIVATE KEL_METERED=1)
        kel_apply_metering(${target})
      else()
        target_compile_definitions(${target} PRIVATE KEL_METERED=0)
      endif()
    endforeach()
    set_property(GLOBAL APPEND PROPERTY KEL_MODULE_LAYERS ${layer})
  endif()

  if("plain" IN_LIST ARG_BUILDS AND (ARG_SOURCES OR ARG_PLAIN_SOURCES))
    set(target kel_${layer}_plain)
    add_library(${target} STATIC ${ARG_SOURCES} ${ARG_PLAIN_SOURCES})
    target_link_libraries(${target} PUBLIC kel_${layer}_headers PRIVATE kel_defaults
      ${private_headers} ${ARG_LIBRARIES})
    # The plain builds of the layers used link after this one.
    foreach(dep ${ARG_DEPENDS} ${ARG_PRIVATE_DEPENDS})
      if(TARGET kel_${dep}_plain)
        target_link_libraries(${target} PUBLIC kel_${dep}_plain)
      endif()
    endforeach()
  endif()
endfunction()

# kel_add_module(<name> METERED|UNMETERED|HOOKS): lib<name>.so from the metering run-time and
# the metered (or unmetered, or hook-counting) objects of every layer with module sources, with
# its provenance note. Only the seven names leave the library (and, in the hook-counting build,
# its two counters, runtime/metering/hook_count.cpp); its own references bind inside it. The
# hook-counting build is made only for the benchmarks that load it.
function(kel_add_module name build)
  string(TOLOWER ${build} build)
  get_property(layers GLOBAL PROPERTY KEL_MODULE_LAYERS)
  set(objects "")
  foreach(layer ${layers})
    if(build STREQUAL "hooks" AND NOT TARGET kel_${layer}_hooks)
      list(APPEND objects $<TARGET_OBJECTS:kel_${layer}_metered>) # the run-time
    else()
      list(APPEND objects $<TARGET_OBJECTS:kel_${layer}_${build}>)
    endif()
  endforeach()
  set(exports ${KEL_EXPORTS_MAP})
  if(build STREQUAL "hooks")
    add_library(${name} SHARED EXCLUDE_FROM_ALL ${objects}
      ${CMAKE_SOURCE_DIR}/runtime/metering/hook_count.cpp)
    set(exports ${CMAKE_SOURCE_DIR}/kel-binary/src/exports_hook_count.map)
  else()
    add_library(${name} SHARED ${objects})
  endif()
  target_link_libraries(${name} PRIVATE kel_defaults)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_options(${name} PRIVATE -Wl,--version-script=${exports} -Wl,-Bsymbolic)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports})
  set(metered 0)
  if(build STREQUAL "metered" OR build STREQUAL "hooks")
    set(metered 1)
  endif()
  kel_provenance_text(text METERED ${metered}
    SALT "${KEL_BUILD_SALT}" FORM "${KEL_METERING_FORM}" EXTRA_FLAGS "${KEL_MODULE_EXTRA_FLAGS}")
  kel_add_provenance_note(${name} TEXT "${text}")
endfunction()
