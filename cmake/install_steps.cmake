# Install-time steps of cmake/install.cmake: the Python environment and the desktop entry,
# both of which depend on the final prefix. Runs inside `cmake --install`, where
# CMAKE_INSTALL_PREFIX is the prefix given there.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# The Python environment. Kept when it already holds these requirements for this
# interpreter, so installing again is quick.
set(env "${root}/lib/brenvik-translator/python")
file(SHA256 "${BRENVIK_REQUIREMENTS}" want)
get_filename_component(python_home "${BRENVIK_PYTHON}" DIRECTORY)
set(keep FALSE)
if(EXISTS "${env}/.requirements.sha256" AND EXISTS "${env}/pyvenv.cfg")
  file(READ "${env}/.requirements.sha256" have)
  string(STRIP "${have}" have)
  file(STRINGS "${env}/pyvenv.cfg" home REGEX "^home = ")
  execute_process(COMMAND "${env}/bin/python" -c "import ctranslate2"
                  RESULT_VARIABLE imports OUTPUT_QUIET ERROR_QUIET)
  if(have STREQUAL want AND home STREQUAL "home = ${python_home}" AND imports EQUAL 0)
    set(keep TRUE)
  endif()
endif()
if(keep)
  message(STATUS "Up-to-date: ${env}")
else()
  message(STATUS "Making the Python environment: ${env}")
  file(REMOVE_RECURSE "${env}")
  execute_process(COMMAND "${BRENVIK_PYTHON}" -m venv "${env}" RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "couldn't make the Python environment at ${env} with ${BRENVIK_PYTHON} -m venv")
  endif()
  # Set-up's wheels only when they were fetched for these requirements.
  set(source)
  set(fetched)
  if(EXISTS "${BRENVIK_WHEEL_DIR}/.requirements.sha256")
    file(READ "${BRENVIK_WHEEL_DIR}/.requirements.sha256" fetched)
    string(STRIP "${fetched}" fetched)
  endif()
  if(fetched STREQUAL want)
    set(source --no-index --find-links "${BRENVIK_WHEEL_DIR}")
  endif()
  execute_process(
    COMMAND "${env}/bin/python" -m pip install --quiet --disable-pip-version-check --no-input
            --root-user-action=ignore --only-binary :all: --require-hashes ${source}
            -r "${BRENVIK_REQUIREMENTS}"
    RESULT_VARIABLE installed)
  if(NOT installed EQUAL 0)
    file(REMOVE_RECURSE "${env}")
    message(FATAL_ERROR "couldn't install CTranslate2 into ${env} from ${BRENVIK_REQUIREMENTS}")
  endif()
  file(WRITE "${env}/.requirements.sha256" "${want}\n")
endif()

# The desktop entry, whose Exec names the installed program. A path with characters the
# entry format reserves is quoted and escaped as that format says.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/brenvik-translator")
string(REPLACE "%" "%%" exec "${exec}")
if(exec MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  foreach(c "\\" "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" exec "${exec}")
  endforeach()
  # The entry's own string escape doubles each backslash again.
  string(REPLACE "\\" "\\\\" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
set(BRENVIK_EXEC "${exec}")
set(BRENVIK_WM_CLASS "${BRENVIK_PACKAGE_NAME}")
set(entry "${root}/share/applications/${BRENVIK_APP_ID}.desktop")
configure_file("${BRENVIK_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
message(STATUS "Installing: ${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
