# Runs one pytest file with PYTHON; reports skipped (QV_PYTHON_SKIPPED) when
# the interpreter, numpy or pytest is missing. Arguments: PYTHON, FILE.
cmake_minimum_required(VERSION 3.25)
if(NOT PYTHON OR NOT EXISTS "${PYTHON}")
  message("QV_PYTHON_SKIPPED: no python3 interpreter was found")
  return()
endif()
execute_process(COMMAND ${PYTHON} -c "import numpy, pytest" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message("QV_PYTHON_SKIPPED: ${PYTHON} cannot import numpy and pytest (Debian: python3-numpy python3-pytest)")
  return()
endif()
get_filename_component(dir ${FILE} DIRECTORY)
execute_process(COMMAND ${PYTHON} -m pytest -q -p no:cacheprovider -rs ${FILE}
  WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pytest ${FILE} failed (${rc})")
endif()
