# Installation on Linux, as a desktop program: `cmake --install build
# --prefix <prefix>` places
#   <prefix>/bin/quillmere
#   <prefix>/share/quillmere/{index.html, app.css, quillmere.svg, js/}  the page
#   <prefix>/share/applications/quillmere.desktop                the menu entry
#   <prefix>/share/icons/hicolor/scalable/apps/quillmere.svg      the icon, the page's logo,
#   <prefix>/share/icons/hicolor/<n>x<n>/apps/quillmere.png       and PNGs made from it
#   <prefix>/share/metainfo/com.user.quillmere.metainfo.xml       for software centres
#   <prefix>/lib/systemd/user/quillmere.service                   the background agent
#   <prefix>/share/man/man1/quillmere.1.gz
#   <prefix>/share/doc/quillmere/{copyright, changelog.gz}
# and `cpack -G DEB` (in the build folder) makes a Debian package of the same
# for /usr. The program finds its page at ../share/quillmere from its own
# folder, so both folder names are fixed here; it runs as the packaged unit
# when that lies where systemd reads user units (/usr or /usr/local), and
# writes a unit of the user's own otherwise. The version in the changelog,
# the manual page and the metadata is the project's. Included by
# main/window.cmake, which defines the program and QUILLMERE_PAGE_FILES.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging/linux)

install(TARGETS quillmere RUNTIME DESTINATION bin)
foreach(file IN LISTS QUILLMERE_PAGE_FILES)
  get_filename_component(folder ${file} DIRECTORY)
  install(FILES ${QUILLMERE_PAGE_DIR}/${file} DESTINATION share/quillmere/${folder})
endforeach()
install(FILES ${QUILLMERE_PAGE_DIR}/quillmere.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${packaging_dir}/copyright DESTINATION share/doc/quillmere)

# The icon at the sizes menus and panels look for, drawn from the one artwork
# (no dates in the files, so that a build gives the same bytes again).
find_program(CONVERT_PROGRAM convert REQUIRED)
set(QUILLMERE_ICON_SIZES 16 22 24 32 48 64 128 256)
set(icons)
foreach(size IN LISTS QUILLMERE_ICON_SIZES)
  set(icon ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/quillmere.png)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${CONVERT_PROGRAM} -background none -density 384 ${QUILLMERE_PAGE_DIR}/quillmere.svg
            -resize ${size}x${size} -depth 8 -strip -define png:exclude-chunks=date,time
            PNG32:${icon}
    DEPENDS ${QUILLMERE_PAGE_DIR}/quillmere.svg
    COMMENT "Drawing the ${size}x${size} icon"
    VERBATIM)
  list(APPEND icons ${icon})
  install(FILES ${icon} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(quillmere_icons ALL DEPENDS ${icons})

configure_file(${packaging_dir}/com.user.quillmere.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/com.user.quillmere.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/com.user.quillmere.metainfo.xml DESTINATION share/metainfo)

# Compressed as Debian wants them: no name or time in the gzip header.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(source changelog quillmere.1)
  configure_file(${packaging_dir}/${source}.in ${CMAKE_CURRENT_BINARY_DIR}/${source} @ONLY)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${source}.gz
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/${source} > ${CMAKE_CURRENT_BINARY_DIR}/${source}.gz
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${source}
    COMMENT "Compressing packaging/linux/${source}"
    VERBATIM)
endforeach()
add_custom_target(quillmere_docs ALL
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/quillmere.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION share/doc/quillmere)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmere.1.gz DESTINATION share/man/man1)

# The menu entry and the unit name the program by its absolute path, which
# only the prefix given at install time (or the package's /usr) tells.
configure_file(${packaging_dir}/install_desktop_entry.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/install_desktop_entry.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/install_desktop_entry.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the folders you choose clean by ordered rules")
# The long description; the summary above is its first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quillmere watches folders such as Downloads or a build cache. Ordered rules,
each with a name pattern and a minimum age, list what they match, hold it
for confirmation, move it to the Trash, delete it, or keep it. A background
agent, a systemd user service, runs the rules every half hour.")
set(QUILLMERE_PACKAGE_MAINTAINER
    "Quillmere maintainers <maintainers@users.noreply.c-seed-ef6dcd36.example>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${QUILLMERE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUILLMERE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
