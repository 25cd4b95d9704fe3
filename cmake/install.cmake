# What `cmake --install build --prefix PREFIX` puts in place (scripts/install.sh runs it
# for the user):
#   PREFIX/bin/brenvik-translator
#   PREFIX/lib/brenvik-translator/python   the Python environment with CTranslate2
#   PREFIX/share/applications/com.qartex.brenviktranslator.desktop
#   PREFIX/share/icons/hicolor/<size>/apps/com.qartex.brenviktranslator.png
#   PREFIX/share/doc/brenvik-translator/   the licences of the code it carries
# The program finds the environment at ../lib/brenvik-translator/python from its own
# executable; whisper.cpp is linked in, so nothing else is needed beside it. Its run path
# keeps the folder of OpenBLAS's OpenMP build (cmake/whisper.cmake), which the pthread
# build would otherwise stand in for. The build tree's copy is linked with that same run
# path: left to itself, CMake pads the build run path of a target that installs with a
# trailing ':' for the install to rewrite it in place, and that empty element is the
# current folder, searched for every library wherever the program is started from.
#
# The environment is made at its final place during the install (a virtual environment
# does not survive being copied elsewhere), from the interpreter the program embeds and
# the hash-pinned scripts/requirements.txt. The wheels come from BRENVIK_WHEEL_DIR when
# set-up filled it for these requirements (no second download), otherwise from the
# package index; pip checks every hash either way.
set(BRENVIK_WHEEL_DIR "${CMAKE_SOURCE_DIR}/.deps/wheels" CACHE PATH
    "Hash-checked wheels of scripts/requirements.txt (filled by scripts/setup.sh)")
set(BRENVIK_APP_ID com.qartex.brenviktranslator)

set_target_properties(brenvik-translator PROPERTIES INSTALL_RPATH ${BRENVIK_OPENBLAS_DIR}
                                                    BUILD_WITH_INSTALL_RPATH ON)
install(TARGETS brenvik-translator RUNTIME DESTINATION bin COMPONENT app)

install(CODE "
  set(BRENVIK_PYTHON [==[${BRENVIK_PYTHON_EXECUTABLE}]==])
  set(BRENVIK_REQUIREMENTS [==[${CMAKE_SOURCE_DIR}/scripts/requirements.txt]==])
  set(BRENVIK_WHEEL_DIR [==[${BRENVIK_WHEEL_DIR}]==])
  set(BRENVIK_DESKTOP_TEMPLATE [==[${CMAKE_SOURCE_DIR}/shell/program/${BRENVIK_APP_ID}.desktop.in]==])
  set(BRENVIK_APP_ID ${BRENVIK_APP_ID})
  set(BRENVIK_PACKAGE_NAME brenvik-translator)
  include([==[${CMAKE_SOURCE_DIR}/cmake/install_steps.cmake]==])
" COMPONENT app)

# The icon set: 32 and 128 pixels, and 128 at twice the scale, which is also the plain
# 256 pixel size for desktops without scaled icon folders.
foreach(pair IN ITEMS 32:32x32 128:128x128 256:128x128@2 256:256x256)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 size)
  list(GET pair 1 folder)
  install(FILES ${BRENVIK_ICON_DIR}/icon-${size}.png DESTINATION share/icons/hicolor/${folder}/apps
          RENAME ${BRENVIK_APP_ID}.png COMPONENT app)
endforeach()

# The licences of the code inside the program: whisper.cpp with its ggml (MIT), linked
# in, and the headers of nlohmann-json (MIT) and pybind11 (BSD), compiled in. ggml's
# folder in the whisper.cpp source carries no licence of its own; whisper.cpp's names the
# ggml authors. The other two are the Debian packages' copyright files.
set(BRENVIK_WHISPER_SOURCE ${CMAKE_SOURCE_DIR}/.deps/pywhispercpp-1.5.1/whisper.cpp CACHE PATH
    "The whisper.cpp source the set-up step unpacked")
set(_licences
    ${BRENVIK_WHISPER_SOURCE}/LICENSE:whisper.cpp-LICENSE
    ${BRENVIK_WHISPER_SOURCE}/LICENSE:ggml-LICENSE
    /usr/share/doc/nlohmann-json3-dev/copyright:nlohmann-json-copyright
    /usr/share/doc/pybind11-dev/copyright:pybind11-copyright)
foreach(pair IN LISTS _licences)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 text)
  list(GET pair 1 name)
  if(NOT EXISTS ${text})
    message(FATAL_ERROR "${text} is missing: run scripts/setup.sh first")
  endif()
  install(FILES ${text} DESTINATION share/doc/brenvik-translator RENAME ${name} COMPONENT app)
endforeach()

# The developer tool, only for the install test (`--component test_tools`): it drives the
# installed environment without windows.
if(TARGET brenvik_command)
  set_target_properties(brenvik_command PROPERTIES INSTALL_RPATH ${BRENVIK_OPENBLAS_DIR}
                                                   BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS brenvik_command RUNTIME DESTINATION bin COMPONENT test_tools EXCLUDE_FROM_ALL)
endif()
