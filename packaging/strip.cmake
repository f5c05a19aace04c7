# Run by CPack once the package's files are staged: strips the program of its symbols and of the
# compiler's notes, as dh_strip does, so that the package holds no debugging data.
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_QUIVET_BINDIR}/quivet)
if(NOT programs)
  message(FATAL_ERROR "no ${CPACK_QUIVET_BINDIR}/quivet staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_QUIVET_STRIP} --remove-section=.comment --remove-section=.note
                          ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CPACK_QUIVET_STRIP} failed on ${program}")
  endif()
endforeach()
