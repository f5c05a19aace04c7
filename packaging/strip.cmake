# Run by CPack once the package's files are staged: strips the programs of their symbols and of
# the compiler's notes, as dh_strip does, so that the package holds no debugging data.
foreach(name quivet quivet-collect)
  file(GLOB_RECURSE found ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_QUIVET_BINDIR}/${name})
  if(NOT found)
    message(FATAL_ERROR "no ${CPACK_QUIVET_BINDIR}/${name} staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  list(APPEND programs ${found})
endforeach()
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_QUIVET_STRIP} --remove-section=.comment --remove-section=.note
                          ${program}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CPACK_QUIVET_STRIP} failed on ${program}")
  endif()
endforeach()
