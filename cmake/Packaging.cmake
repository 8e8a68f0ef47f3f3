# Install rules and the Debian package. `cmake --install <build> --component app --prefix <dir>/Tovrin` lays out
# the relocatable bundle; CPack puts the same tree under /usr. scripts/package.sh drives both.
set(TOVRIN_APP_ID app.tovrin.Tovrin)
# Dated from the release: SOURCE_DATE_EPOCH when set (scripts/package.sh sets it to the release
# commit's time), else the time of configuring.
string(TIMESTAMP TOVRIN_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(packaging ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/data/${TOVRIN_APP_ID}.metainfo.xml.in ${packaging}/${TOVRIN_APP_ID}.metainfo.xml @ONLY)
# Debian wants a compressed changelog, reproducibly (no name or time in the gzip header).
file(WRITE ${packaging}/changelog "tovrin (${PROJECT_VERSION}) stable; urgency=medium\n\n  * Release ${PROJECT_VERSION}.\n\n -- The Tovrin developers <dev@tovrin.app>  ${changelog_date}\n")
execute_process(COMMAND gzip -9nf ${packaging}/changelog)
configure_file(${CMAKE_SOURCE_DIR}/data/tovrin.1 ${packaging}/tovrin.1 COPYONLY)
execute_process(COMMAND gzip -9nf ${packaging}/tovrin.1)

# Component "app": the client alone, whatever else the tree installs (the server has its own).
install(TARGETS tovrin RUNTIME DESTINATION bin COMPONENT app)
install(FILES data/${TOVRIN_APP_ID}.desktop DESTINATION share/applications COMPONENT app)
install(FILES data/${TOVRIN_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT app)
foreach(size 16 32 48 64 128 256)
  install(FILES data/icons/${TOVRIN_APP_ID}-${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${TOVRIN_APP_ID}.png COMPONENT app)
endforeach()
install(FILES ${packaging}/tovrin.1.gz DESTINATION share/man/man1 COMPONENT app)
install(FILES ${packaging}/${TOVRIN_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT app)
install(FILES data/copyright ${packaging}/changelog.gz DESTINATION share/doc/tovrin COMPONENT app)
# Component "bundle": the manifest that marks a folder as a self-updating bundle. Only the bundle
# gets it (scripts/package.sh installs "app" and then "bundle"); an install under a prefix such as
# ~/.local or /usr must never look like something an update may replace.
file(WRITE ${packaging}/bundle.json "{\"id\": \"${TOVRIN_APP_ID}\", \"version\": \"${PROJECT_VERSION}\"}\n")
install(FILES ${packaging}/bundle.json DESTINATION share/tovrin COMPONENT bundle EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Tovrin;app;/")
set(CPACK_PACKAGE_NAME tovrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tovrin developers")
set(CPACK_PACKAGE_CONTACT "The Tovrin developers <dev@tovrin.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live transcripts and suggested answers during interviews")
set(CPACK_PACKAGE_DESCRIPTION "Tovrin listens to the microphone and to the computer's sound output, shows a
live transcript of both sides of a conversation in a small overlay, and
suggests answers to the questions it hears. Audio is only transcribed live;
it is never recorded or stored.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tovrin.app/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so invisible to shlibdeps: the QML modules, the X11 platform and SVG icons.
# What shlibdeps can't see: QML modules and plugins loaded at run time (libqt6svg6 comes from shlibdeps).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml-workerscript, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio, gnome-keyring | kwalletmanager, qt6-gtk-platformtheme")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
