# Writes the man page OUT of `KEL [COMMAND] --help` with help2man, for the page kel(1) or
# kel-COMMAND(1). The build tree's path of the default module is replaced by its installed
# path, so that the page is the same wherever the build ran.
set(program "${KEL}")
set(name kel)
if(COMMAND_NAME)
  string(APPEND program " ${COMMAND_NAME}")
  set(name "kel-${COMMAND_NAME}")
endif()
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --source=kel
    "--version-string=${VERSION}" "--name=${SUMMARY}" "${program}"
  OUTPUT_VARIABLE page RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${program}: ${errors}")
endif()
get_filename_component(build_dir "${KEL}" DIRECTORY)
string(REPLACE "${build_dir}/libfilter_sat.so" "${INSTALLED_MODULE}" page "${page}")
# The title line names the page as man finds it (kel-bench, not KEL).
string(TOUPPER "${name}" title)
string(REGEX REPLACE "\n\\.TH [^\n]*\n" "\n.TH ${title} \"1\" \"\" \"kel ${VERSION}\" \"User Commands\"\n"
  page "${page}")
if(COMMAND_NAME)
  string(REPLACE "\n.SH NAME\nkel ${COMMAND_NAME} " "\n.SH NAME\n${name} " page "${page}")
endif()
file(WRITE "${OUT}" "${page}")
