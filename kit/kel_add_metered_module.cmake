# kel_add_metered_module(NAME SOURCES file... [SALT text] [UNMETERED_TWIN])
#
# Builds libNAME.so from C or C++ sources the way libfilter_sat.so is built: every translation
# unit through the metering pass (clang 14 only), linked with the metering run-time and the
# module run-time, only the seven names of kel/module.h exported (checked with nm after the
# link). SALT changes the block constants and the signature start (default: the kit's salt).
# UNMETERED_TWIN also builds libNAME_unmetered.so from the same sources without the pass.
#
# Every translation unit compiles with the pinned flags (metering_pipeline.cmake) after the
# build type's, so any CMAKE_BUILD_TYPE, or none, gives the same fuel. CMAKE_C_FLAGS and
# CMAKE_CXX_FLAGS go into the module's provenance note; options on the target that change the
# code (-O..., -f..., -m...) are refused at the end of the directory. The note names the
# compiler, the pinned and recorded flags, the pass's form and salt and the fuel measure.
function(kel_add_metered_module name)
  cmake_parse_arguments(ARG "UNMETERED_TWIN" "SALT" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "kel_add_metered_module(${name}): no SOURCES")
  endif()
  foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LOADED AND (NOT CMAKE_${lang}_COMPILER_ID STREQUAL "Clang"
       OR NOT CMAKE_${lang}_COMPILER_VERSION MATCHES "^14\\."))
      message(FATAL_ERROR "kel_add_metered_module(${name}): the metering pass is an LLVM 14 "
        "plugin; set CMAKE_${lang}_COMPILER to clang 14 (it is ${CMAKE_${lang}_COMPILER_ID} "
        "${CMAKE_${lang}_COMPILER_VERSION})")
    endif()
  endforeach()
  find_program(KEL_NM NAMES llvm-nm-14 nm REQUIRED)

  set(builds metered)
  if(ARG_UNMETERED_TWIN)
    list(APPEND builds unmetered)
  endif()
  foreach(build ${builds})
    set(target ${name})
    set(sdk kel::module_sdk)
    if(build STREQUAL "unmetered")
      set(target ${name}_unmetered)
      set(sdk kel::module_sdk_unmetered)
    endif()
    add_library(${target} SHARED ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${sdk})
    # Fatal-error reports name source files relative to the project, as libfilter_sat.so's do.
    target_compile_options(${target} PRIVATE -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
    set_target_properties(${target} PROPERTIES
      C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
      LINKER_LANGUAGE CXX)
    if(build STREQUAL "metered")
      target_compile_definitions(${target} PRIVATE KEL_METERED=1)
      target_compile_options(${target} PRIVATE -fpass-plugin=${KEL_METERING_PLUGIN})
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KEL_METERING_PLUGIN})
    else()
      target_compile_definitions(${target} PRIVATE KEL_METERED=0)
    endif()

    kel_pin_metered_flags(${target})
    set(metered 0)
    if(build STREQUAL "metered")
      set(metered 1)
    endif()
    set(salt "${KEL_BUILD_SALT}")
    if(ARG_SALT)
      set(salt "${ARG_SALT}")
    endif()
    _kel_recorded_flags(extra ${ARG_SOURCES})
    kel_provenance_text(text METERED ${metered} SALT "${salt}" FORM "${KEL_METERING_FORM}"
      EXTRA_FLAGS "${extra}" RUNTIME_COMPILER "${KEL_KIT_COMPILER}")
    kel_add_provenance_note(${target} TEXT "${text}")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kel_refuse_code_options ${target})")

    if(ARG_SALT)
      # The run-time's signature start and the pass's constants both follow the salt.
      string(SHA256 salt_hash "${ARG_SALT}/runtime-signature")
      string(SUBSTRING "${salt_hash}" 0 16 start)
      add_library(${target}_metering OBJECT ${KEL_KIT_DATA_DIR}/metering.cpp)
      target_link_libraries(${target}_metering PRIVATE kel::header)
      target_compile_definitions(${target}_metering PRIVATE KEL_SIGNATURE_START=0x${start}u)
      set_target_properties(${target}_metering PROPERTIES POSITION_INDEPENDENT_CODE ON)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_metering>)
      if(build STREQUAL "metered")
        # -load registers the pass's options before -mllvm is read.
        target_compile_options(${target} PRIVATE
          "SHELL:-Xclang -load -Xclang ${KEL_METERING_PLUGIN}"
          "SHELL:-mllvm -kel-metering-salt=${ARG_SALT}")
      endif()
    else()
      # Whole: the twin's code never refers to the exported globals.
      target_link_options(${target} PRIVATE
        -Wl,--whole-archive $<TARGET_FILE:kel::metering> -Wl,--no-whole-archive)
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:kel::metering>)
    endif()

    # Only the seven names leave the library; its own references bind inside it.
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${KEL_EXPORTS_MAP} -Wl,-Bsymbolic)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${KEL_EXPORTS_MAP})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DNM=${KEL_NM} -DMODULES=$<TARGET_FILE:${target}>
              -P ${KEL_KIT_DATA_DIR}/check_exports.cmake
      COMMENT "Checking that lib${target}.so exports exactly the seven names"
      VERBATIM)
  endforeach()
endfunction()

# The flags of the languages of `sources` that the note records: CMAKE_C_FLAGS for C sources,
# CMAKE_CXX_FLAGS for the others, both named when both are used and they differ.
function(_kel_recorded_flags out_var)
  set(has_c OFF)
  set(has_cxx OFF)
  foreach(source ${ARGN})
    if(source MATCHES "\\.c$")
      set(has_c ON)
    else()
      set(has_cxx ON)
    endif()
  endforeach()
  string(STRIP "${CMAKE_C_FLAGS}" c_flags)
  string(STRIP "${CMAKE_CXX_FLAGS}" cxx_flags)
  if(has_c AND has_cxx AND NOT c_flags STREQUAL cxx_flags)
    set(${out_var} "C: ${c_flags}, C++: ${cxx_flags}" PARENT_SCOPE)
  elseif(has_c AND NOT has_cxx)
    set(${out_var} "${c_flags}" PARENT_SCOPE)
  else()
    set(${out_var} "${cxx_flags}" PARENT_SCOPE)
  endif()
endfunction()

# Refuses the options on `target`, and those that the targets it links directly pass on, that
# would change its code behind the pinned flags (and so its fuel) without its provenance note
# knowing: run when the directory is done.
function(_kel_refuse_code_options target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  foreach(library ${libraries})
    if(TARGET ${library})
      get_target_property(passed ${library} INTERFACE_COMPILE_OPTIONS)
      if(passed)
        list(APPEND options ${passed})
      endif()
    endif()
  endforeach()
  string(JOIN " " pinned ${KEL_PINNED_FLAGS})
  foreach(option ${options})
    if(option MATCHES "^-(O|m|f)" AND NOT option MATCHES
       "^-f(file-prefix-map=|pass-plugin=|diagnostics|color-diagnostics|no-color-diagnostics|message-length)"
       AND NOT option IN_LIST KEL_PINNED_FLAGS)
      message(FATAL_ERROR "kel_add_metered_module(${target}): the option ${option} changes the "
        "metered code and so its fuel; the kit compiles every module with "
        "${pinned}. Put flags you mean into CMAKE_CXX_FLAGS (or CMAKE_C_FLAGS), "
        "where the module's provenance note records them")
    endif()
  endforeach()
endfunction()
