# The window program: build/quillmere with the page beside it (development
# build), and its installed form (packaged build): on macOS the application
# bundle build/Quillmere.app (Contents/MacOS/Quillmere,
# Contents/Resources/{index.html, app.css, js/}, Contents/Info.plist), on
# Linux what `cmake --install` and `cpack -G DEB` make
# (packaging/linux/install.cmake).
find_package(wxWidgets REQUIRED COMPONENTS webview core base)

set(QUILLMERE_PAGE_DIR ${PROJECT_SOURCE_DIR}/page)
file(GLOB QUILLMERE_PAGE_FILES RELATIVE ${QUILLMERE_PAGE_DIR} CONFIGURE_DEPENDS
     ${QUILLMERE_PAGE_DIR}/*.html ${QUILLMERE_PAGE_DIR}/*.css ${QUILLMERE_PAGE_DIR}/*.svg
     ${QUILLMERE_PAGE_DIR}/js/*.js)

# The values that Info.plist.in takes (also the target properties on macOS).
set(MACOSX_BUNDLE_BUNDLE_NAME Quillmere)
set(MACOSX_BUNDLE_EXECUTABLE_NAME Quillmere)
set(MACOSX_BUNDLE_GUI_IDENTIFIER com.user.quillmere)
set(MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
set(MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})

# Copies of the page files under `destination`, refreshed when a file changes.
# Sets `outputs` to the copies.
function(quillmere_copy_page destination outputs)
  set(copies)
  foreach(file IN LISTS QUILLMERE_PAGE_FILES)
    add_custom_command(
      OUTPUT ${destination}/${file}
      COMMAND ${CMAKE_COMMAND} -E copy ${QUILLMERE_PAGE_DIR}/${file} ${destination}/${file}
      DEPENDS ${QUILLMERE_PAGE_DIR}/${file}
      COMMENT "Copying page/${file}"
      VERBATIM)
    list(APPEND copies ${destination}/${file})
  endforeach()
  set(${outputs} ${copies} PARENT_SCOPE)
endfunction()

# Only window.cc sees the toolkit's headers and flags.
separate_arguments(wx_cxx_flags UNIX_COMMAND "${wxWidgets_CXX_FLAGS}")
set_source_files_properties(window.cc PROPERTIES
  INCLUDE_DIRECTORIES "${wxWidgets_INCLUDE_DIRS}"
  COMPILE_DEFINITIONS "${wxWidgets_DEFINITIONS}"
  COMPILE_OPTIONS "${wx_cxx_flags}")

# Scripts run in the page by the web view's own call (page_script.h).
if(APPLE)
  set(QUILLMERE_PAGE_SCRIPT page_script_darwin.mm)
else()
  set(QUILLMERE_PAGE_SCRIPT page_script_gtk.cc)
endif()

function(quillmere_window_program target)
  target_sources(${target} PRIVATE ${QUILLMERE_PAGE_SCRIPT})
  target_link_libraries(${target} PRIVATE main_unit ${wxWidgets_LIBRARIES})
  if(APPLE)
    target_link_libraries(${target} PRIVATE "-framework WebKit")
  else()
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
endfunction()

# Development build: the program with the page beside it.
add_executable(quillmere main.cc window.cc)
quillmere_window_program(quillmere)
set_target_properties(quillmere PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
quillmere_copy_page(${CMAKE_BINARY_DIR} page_beside_program)
add_custom_target(quillmere_page ALL DEPENDS ${page_beside_program})
add_dependencies(quillmere quillmere_page)

if(APPLE)
  # Packaged build: a real bundle.
  set(bundle_resources)
  foreach(file IN LISTS QUILLMERE_PAGE_FILES)
    get_filename_component(folder ${file} DIRECTORY)
    set_source_files_properties(${QUILLMERE_PAGE_DIR}/${file} PROPERTIES
      MACOSX_PACKAGE_LOCATION Resources/${folder})
    list(APPEND bundle_resources ${QUILLMERE_PAGE_DIR}/${file})
  endforeach()
  add_executable(quillmere_app MACOSX_BUNDLE main.cc window.cc ${bundle_resources})
  quillmere_window_program(quillmere_app)
  set_target_properties(quillmere_app PROPERTIES
    OUTPUT_NAME Quillmere
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME ${MACOSX_BUNDLE_BUNDLE_NAME}
    MACOSX_BUNDLE_GUI_IDENTIFIER ${MACOSX_BUNDLE_GUI_IDENTIFIER}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${MACOSX_BUNDLE_SHORT_VERSION_STRING}
    MACOSX_BUNDLE_BUNDLE_VERSION ${MACOSX_BUNDLE_BUNDLE_VERSION})
else()
  # Packaged build: installed as a Linux desktop program.
  include(${PROJECT_SOURCE_DIR}/packaging/linux/install.cmake)
endif()
